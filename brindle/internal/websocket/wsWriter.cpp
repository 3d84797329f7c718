#include "brindle/internal/websocket/wsWriter.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "brindle/internal/websocket/pch.hpp"

namespace brindle::integratedServer {

void ReportException(std::string_view where, std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        fmt::print(stderr, "{} failed: {}\n", where, x.what());
    } catch (...) {
        fmt::print(stderr, "{} failed\n", where);
    }
}

namespace {

constexpr uint8_t kFin = 0x80;
constexpr uint8_t kText = 0x1;
// What a cleared batch keeps: room for the few frames of a quiet connection's wake-up.
constexpr size_t kKeptBlockBytes = 1024;
constexpr size_t kKeptBuffers = 8;
// Messages whose space the batch keeps between wake-ups.
constexpr size_t kKeptMessages = 32;

// The payload bytes of queued messages (the close's null entry has none).
size_t bytesOf(const std::vector<types::Message>& messages) {
    size_t n = 0;
    for (const auto& m : messages) n += m ? m->size() : 0;
    return n;
}

// Calls fn(first, fin, offset, length) for each frame of a message of `size` bytes.
template <class Fn>
void forEachFrame(size_t size, size_t fragmentSize, Fn fn) {
    size_t offset = 0;
    do {
        size_t n = fragmentSize == 0 ? size - offset : std::min(size - offset, fragmentSize);
        fn(offset == 0, offset + n == size, offset, n);
        offset += n;
    } while (offset < size);
}

}  // namespace

FrameHeader TextFrameHeader(bool first, bool fin, uint64_t length) {
    return EncodeFrameHeader(static_cast<uint8_t>((fin ? kFin : 0) | (first ? kText : 0)), length);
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

// ---- the writer ------------------------------------------------------------------

template <class Stream>
wsWriter<Stream>::wsWriter(wsStream<Stream>& ws, Hub& hub, writerHost& host)
    : ws_(ws),
      hub_(hub),
      host_(host),
      frames_(hub.Settings().writeBufferSize),
      wakes_(writerWakes::of(ws.get_executor())) {}

template <class Stream>
types::WriteResult wsWriter<Stream>::Write(types::Message message) {
    if (!message) return types::WriteResult::Dropped;
    bool wakeUp = false;
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_ || queue_.size() >= hub_.Settings().messageBufferSize) {
            hub_.CountDrop();
            return types::WriteResult::Dropped;
        }
        ws_.AddOutgoing(message->size());
        queue_.push_back(std::move(message));
        wakeUp = std::exchange(writerIdle_, false);
    }
    if (wakeUp) wake();
    return types::WriteResult::Queued;
}

template <class Stream>
void wsWriter<Stream>::Close(boost::beast::websocket::close_code code) {
    bool wakeUp = false;
    {
        std::lock_guard lock(mu_);
        if (closing_ || ended_) return;
        closing_ = true;
        closeCode_ = code;
        queue_.push_back(nullptr);  // the close frame, behind what is queued
        wakeUp = std::exchange(writerIdle_, false);
    }
    if (wakeUp) wake();
}

template <class Stream>
void wsWriter<Stream>::Start() {
    writeNext(self());
}

template <class Stream>
void wsWriter<Stream>::RequestPing() {
    bool start = false;
    {
        std::lock_guard lock(mu_);
        if (ended_ || closing_) return;
        pingDue_ = true;
        start = std::exchange(writerIdle_, false);
    }
    if (start) writeNext(self());
}

template <class Stream>
void wsWriter<Stream>::End() {
    std::vector<types::Message> dropped;
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        dropped.swap(queue_);
    }
    ws_.TakeOutgoing(bytesOf(dropped));
}

template <class Stream>
bool wsWriter<Stream>::Ended() {
    std::lock_guard lock(mu_);
    return ended_;
}

template <class Stream>
void wsWriter<Stream>::Woken(std::shared_ptr<wakeable> self) {
    writeNext(std::static_pointer_cast<wsWriter>(std::move(self)));
}

template <class Stream>
void wsWriter<Stream>::wake() {
    wakes_.Wake(self(), ws_.get_executor());
}

// One step: the ping when it is due, otherwise everything queued as one batch,
// otherwise idle. Each step holds `self`, the connection.
template <class Stream>
void wsWriter<Stream>::writeNext(selfPtr self) {
    try {
        bool ping = false;
        {
            std::lock_guard lock(mu_);
            if (ended_) return;
            if (pingDue_) {
                ping = true;
                pingDue_ = false;
            } else if (!queue_.empty()) {
                batch_.swap(queue_);
            } else {
                writerIdle_ = true;
                return;
            }
        }
        if (ping) {
            sendPing(std::move(self));
        } else {
            writeBatch(std::move(self));
        }
    } catch (...) {
        ReportException("websocket writer", std::current_exception());
        failWrites();
        host_.CloseSocket();
    }
}

// The batch's text frames in one write through the layer under the stream,
// beside which the stream's own control frames wait their turn. A null message
// is the module's close, always the last one queued.
template <class Stream>
void wsWriter<Stream>::writeBatch(selfPtr self) {
    const bool closeAfter = !batch_.back();
    if (closeAfter) batch_.pop_back();
    if (batch_.empty()) {
        closeStream(std::move(self));
        return;
    }
    // After a close frame (the stream's answer to the peer's) no data may follow.
    if (!ws_.is_open()) {
        clearBatch();
        failWrites();
        return;
    }
    host_.BatchWritten(batch_.size());
    const auto buffers = frames_.Build(batch_);
    // What the socket takes at once leaves here, without a trip through the
    // reactor; the rest, if any, as an ordinary write under the deadline.
    boost::system::error_code ec;
    const size_t sent = ws_.next_layer().WriteNow(buffers, ec);
    if (ec || (sent == boost::asio::buffer_size(buffers) && !ws_.next_layer().Pending())) {
        batchWritten(std::move(self), ec, closeAfter);
        return;
    }
    boost::beast::buffers_suffix<std::span<const boost::asio::const_buffer>> rest(buffers);
    rest.consume(sent);
    host_.WriteBegun();
    ws_.next_layer().async_write_some(
        rest, [self = std::move(self), closeAfter](boost::system::error_code ec, size_t) mutable {
            auto& writer = *self;
            writer.host_.WriteEnded();
            writer.batchWritten(std::move(self), ec, closeAfter);
        });
}

template <class Stream>
void wsWriter<Stream>::batchWritten(selfPtr self, boost::system::error_code ec, bool closeAfter) {
    frames_.Clear();
    clearBatch();
    if (failed(ec)) return;
    if (closeAfter) {
        closeStream(std::move(self));
    } else {
        nextTurn(std::move(self));
    }
}

template <class Stream>
void wsWriter<Stream>::sendPing(selfPtr self) {
    ws_.AsyncPing([self = std::move(self)](boost::system::error_code ec) mutable {
        auto& writer = *self;
        if (writer.failed(ec)) return;
        writer.host_.PingWritten();
        writer.writeNext(std::move(self));
    });
}

// The close frame; the stream's reading side awaits the answer, and the
// connection's close wait bounds the handshake.
template <class Stream>
void wsWriter<Stream>::closeStream(selfPtr self) {
    boost::beast::websocket::close_code code;
    {
        std::lock_guard lock(mu_);
        code = closeCode_;
    }
    ws_.AsyncClose(code, [self = std::move(self)](boost::system::error_code ec) { self->failed(ec); });
}

// After a batch: what was queued meanwhile leaves at the writer's next turn on
// this io thread, behind the handlers and writers that wait already.
template <class Stream>
void wsWriter<Stream>::nextTurn(selfPtr self) {
    {
        std::lock_guard lock(mu_);
        if (ended_) return;
        if (queue_.empty() && !pingDue_) {
            writerIdle_ = true;
            return;
        }
    }
    wakes_.Wake(std::move(self), ws_.get_executor());
}

// The batch is written or let go: its bytes no longer wait.
template <class Stream>
void wsWriter<Stream>::clearBatch() {
    ws_.TakeOutgoing(bytesOf(batch_));
    if (batch_.capacity() > kKeptMessages) {
        batch_ = {};
    } else {
        batch_.clear();
    }
}

// Every write is under the write deadline, which the connection's timer
// watches (the stream's control frames too); a failed or late write closes
// the connection.
template <class Stream>
bool wsWriter<Stream>::failed(boost::system::error_code ec) {
    if (!ec) return false;
    failWrites();
    host_.CloseSocket();
    return true;
}

template <class Stream>
void wsWriter<Stream>::failWrites() {
    std::vector<types::Message> dropped;
    {
        std::lock_guard lock(mu_);
        closing_ = true;
        dropped.swap(queue_);
    }
    ws_.TakeOutgoing(bytesOf(dropped));
}

template class wsWriter<boost::asio::ip::tcp::socket>;
template class wsWriter<tlsConnection>;

}  // namespace brindle::integratedServer
