#include "brindle/internal/integratedServer/corkLayer.hpp"

#include <algorithm>

namespace brindle::integratedServer {
namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1;
// Frames whose space a cleared batch keeps.
constexpr size_t kKeptFrames = 32;

size_t frameCount(size_t size, size_t fragmentSize) {
    if (fragmentSize == 0 || size <= fragmentSize) return 1;
    return (size + fragmentSize - 1) / fragmentSize;
}

}  // namespace

frameHeader TextFrameHeader(bool first, bool fin, uint64_t length) {
    frameHeader h;
    h.bytes[0] = (fin ? kFin : 0) | (first ? kText : 0);
    if (length <= 125) {
        h.bytes[1] = static_cast<uint8_t>(length);
        h.size = 2;
    } else if (length <= 0xffff) {
        h.bytes[1] = 126;
        h.bytes[2] = static_cast<uint8_t>(length >> 8);
        h.bytes[3] = static_cast<uint8_t>(length);
        h.size = 4;
    } else {
        h.bytes[1] = 127;
        for (int i = 0; i < 8; ++i) h.bytes[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
        h.size = 10;
    }
    return h;
}

std::span<const boost::asio::const_buffer> textFrames::Build(std::span<const types::Message> messages) {
    size_t count = 0;
    for (const auto& m : messages) count += frameCount(m->size(), fragmentSize_);
    headers_.clear();
    buffers_.clear();
    // The buffers point into headers_: it must not move while it fills.
    headers_.reserve(count * sizeof(frameHeader::bytes));
    buffers_.reserve(count * 2);
    for (const auto& m : messages) {
        const char* at = m->data();
        size_t remain = m->size();
        bool first = true;
        do {
            size_t n = fragmentSize_ == 0 ? remain : std::min(remain, fragmentSize_);
            remain -= n;
            auto h = TextFrameHeader(first, remain == 0, n);
            buffers_.emplace_back(headers_.data() + headers_.size(), h.size);
            headers_.insert(headers_.end(), h.bytes.begin(), h.bytes.begin() + h.size);
            if (n > 0) buffers_.emplace_back(at, n);
            at += n;
            first = false;
        } while (remain > 0);
    }
    return buffers_;
}

void textFrames::Clear() {
    if (buffers_.capacity() > 2 * kKeptFrames) {
        headers_ = {};
        buffers_ = {};
    } else {
        headers_.clear();
        buffers_.clear();
    }
}

}  // namespace brindle::integratedServer
