#pragma once

#include <string>
#include <vector>

#include "brindle/internal/execution/configTest.hpp"

// `brindle -t` for the account that the service runs as: the files that start-up
// opens must be open to that account, not only to whoever runs the check. Run as
// root, the check tries them in a child process that has taken the account's
// user, group and supplementary groups, as the service manager gives them.
namespace brindle::execution {

enum class Need {
    Read,    // open the file for reading
    Write,   // write the file
    Create,  // create files in the directory (the log directory, or where it would be made)
};

struct FileUse {
    std::string key;   // the setting that names the file
    std::string file;  // the file as the setting names it
    std::string path;  // what is tried: the file, or for Create the directory that exists
    Need need;
};

// The uses that `account` cannot make, each a problem under its key; a use that
// this process cannot make either is left to the other checks, which report it.
// The check itself gives warnings: an account that does not exist, or a check run
// neither as root nor as the account (then the files are checked as the caller).
std::vector<Problem> CheckAccountAccess(const std::string& account, const std::vector<FileUse>& uses);

}  // namespace brindle::execution
