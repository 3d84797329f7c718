#pragma once

#include <mutex>
#include <string>

#include "brindle/pkg/logger/logger.hpp"
#include "brindle/pkg/logger/schedule.hpp"

namespace brindle::logger {

// The writer of one log file: opens it on first use, rotates it when due and
// runs the retention pass. One lock serialises writes and rotations.
class FileWriter final : public Writer {
public:
    FileWriter(std::string dir, std::string file, std::string mode, Schedule schedule, int retentionDays);
    ~FileWriter() override;

    Result<size_t> Write(std::string_view bytes) override;

private:
    Error open();
    Error rotate(TimePoint now);
    std::string rotatedName(TimePoint now);
    std::string path() const { return dir_ + "/" + file_; }

    std::mutex mu_;  // guards everything below; taken by every write
    int fd_ = -1;
    std::string dir_;
    std::string file_;
    std::string mode_;
    Schedule schedule_;
    int retentionDays_;
};

// The date of a rotated file's name, when the text after its last dot is a valid
// date of exactly eight digits.
bool RotatedDate(const std::string& name, std::chrono::sys_days& date);

}  // namespace brindle::logger
