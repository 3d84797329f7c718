/*
 * Turns a batch of text messages into WebSocket frames, laid out as a buffer list for one gather
 * write. Headers and payloads up to kCopyLimit are packed into block_, while larger payloads are
 * referenced where they lie. The returned buffers therefore hold only while those messages live
 * and until the next Build or Clear.
 */
#include "brindle/internal/integratedServer/corkLayer.hpp"

#include <algorithm>

namespace brindle::integratedServer {
namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1;
// What a cleared batch keeps: room for the few frames of a quiet connection's wake-up.
constexpr size_t kKeptBlockBytes = 1024;
constexpr size_t kKeptBuffers = 8;

// Calls fn(first, fin, offset, length) for each frame of a message of `size` bytes.
template <class Fn>
void forEachFrame(size_t size, size_t fragmentSize, Fn fn) {
    size_t offset = 0;
    do {
        // A fragmentSize of 0 means no splitting. Size 10 with fragmentSize 4 gives 4, 4 and 2,
        // with fin on the last; an empty message still gets one empty frame.
        size_t n = fragmentSize == 0 ? size - offset : std::min(size - offset, fragmentSize);
        fn(offset == 0, offset + n == size, offset, n);
        offset += n;
    } while (offset < size);
}

}  // namespace

frameHeader TextFrameHeader(bool first, bool fin, uint64_t length) {
    frameHeader h;
    // Later fragments carry opcode 0: three fragments start with 0x01, 0x00, 0x80, a lone frame
    // with 0x81.
    h.bytes[0] = (fin ? kFin : 0) | (first ? kText : 0);
    if (length <= 125) {
        h.bytes[1] = static_cast<uint8_t>(length);
        h.size = 2;
    } else if (length <= 0xffff) {
        h.bytes[1] = 126;
        // High byte first: 300 is sent as 126, 0x01, 0x2c.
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
    block_.clear();
    buffers_.clear();
    segmentStart_ = 0;
    // The buffers point into block_: it must not move while it fills.
    block_.reserve(blockSize(messages));
    for (const auto& m : messages) addMessage(*m);
    endSegment();
    return buffers_;
}

void textFrames::Clear() {
    if (block_.capacity() > kKeptBlockBytes) {
        block_ = {};
    } else {
        block_.clear();
    }
    if (buffers_.capacity() > kKeptBuffers) {
        buffers_ = {};
    } else {
        buffers_.clear();
    }
    segmentStart_ = 0;
}

size_t textFrames::blockSize(std::span<const types::Message> messages) const {
    size_t total = 0;
    for (const auto& m : messages) {
        // The whole message's size decides, not the fragment's, exactly as in addMessage; were the
        // two to differ, block_ could outgrow its reservation and leave earlier buffers dangling.
        if (m->size() <= kCopyLimit) total += m->size();
        forEachFrame(m->size(), fragmentSize_,
                     [&](bool first, bool fin, size_t, size_t n) { total += TextFrameHeader(first, fin, n).size; });
    }
    return total;
}

void textFrames::addMessage(const std::string& payload) {
    const bool copied = payload.size() <= kCopyLimit;
    forEachFrame(payload.size(), fragmentSize_, [&](bool first, bool fin, size_t offset, size_t n) {
        auto h = TextFrameHeader(first, fin, n);
        block_.insert(block_.end(), h.bytes.begin(), h.bytes.begin() + h.size);
        if (n == 0) return;
        const char* at = payload.data() + offset;
        if (copied) {
            block_.insert(block_.end(), at, at + n);
        } else {
            // Closes the run ending in this frame's header, so the header precedes its payload.
            // Small, large, small messages thus give three buffers.
            endSegment();
            buffers_.emplace_back(at, n);
        }
    });
}

// What block_ gained since the last referenced payload becomes the next buffer.
void textFrames::endSegment() {
    if (block_.size() > segmentStart_) {
        buffers_.emplace_back(block_.data() + segmentStart_, block_.size() - segmentStart_);
    }
    segmentStart_ = block_.size();
}

}  // namespace brindle::integratedServer
