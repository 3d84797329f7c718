#pragma once

// Internal to the WebSocket connection: its writer, which sends what the
// modules give it (text messages and the close) and the pings.
//
// What holds for every connection:
// - Who writes. Anyone, on any thread, may queue (Write, Close); only the
//   writer writes. The writer is a chain of steps (plain completion handlers)
//   on the connection's io thread, and there is at most one chain at a time:
//   writerIdle_ says there is none, and whoever turns it from true to false
//   starts the next one (a Write or Close through writerWakes, a due ping at
//   once). Until Start, after the module's OnConnect, the writer does not run
//   and what is queued waits.
// - When the queue is drained. Each step takes the whole queue as its batch.
//   The batch's text frames, built here (textFrames), leave in one gather
//   write through the corking layer: straight to the socket when no write is
//   under way and the socket takes them, otherwise the rest as one write under
//   the write deadline (a failed or late write ends the connection). After a
//   batch the writer waits for its next turn on the io thread (writerWakes), so
//   that a long round of writes holds up no reader. It goes idle when it finds
//   the queue empty, holding nothing but that flag.
// - What a drop means. Write refuses a message once the queue holds
//   messageBufferSize of them, after Close, after a failed write, or once the
//   connection is over: the message is not sent, the hub counts it, and
//   nothing else changes (a peer too slow for its queue is ended by the write
//   deadline, not by a drop).
// - What is counted. A message's bytes count with the stream's outgoing
//   bytes (wsStream::Outgoing) from Write until its batch is written or let
//   go; while they are over the bound, the connection reads nothing more.
// - Order. Messages leave in the order Write accepted them; the close frame
//   leaves after all of them and nothing after it; a ping goes between two
//   batches, never into one. The corking layer lets whole writes through one
//   at a time, so the frames of a batch and the stream's own control frames
//   (pongs, the answer to a close) never cut into each other.
// - Who frames what. Data frames come only from here (textFrames); the
//   stream (wsStream) writes the control frames: the pings it is asked for,
//   the close, and on its own the pongs and the answer to the peer's close.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "brindle/internal/websocket/streams.hpp"
#include "brindle/internal/websocket/corkLayer.hpp"
#include "brindle/internal/hub/hub.hpp"
#include "brindle/internal/websocket/tlsConnection.hpp"
#include "brindle/internal/websocket/writerWakes.hpp"
#include "brindle/internal/websocket/wsFrames.hpp"
#include "brindle/internal/websocket/wsStream.hpp"
#include "brindle/pkg/types/session.hpp"

namespace brindle::integratedServer {

// A server's frame header (never masked): `first` makes it a text frame,
// otherwise a continuation; `fin` ends the message.
FrameHeader TextFrameHeader(bool first, bool fin, uint64_t length);

// The frames of a batch of text messages for one gather write. The headers
// and every payload of at most kCopyLimit bytes are copied, in wire order,
// into one block, so that a batch of small messages is a single buffer and
// leaves in as few system calls as its size allows. Longer payloads are
// referenced, not copied: the caller keeps the messages until the write is
// done. A message longer than `fragmentSize` leaves in fragments of that size
// (a text frame, then continuations), the way the WebSocket stream fragments
// with a write buffer of that size; 0: never fragmented.
class textFrames {
public:
    // Shorter payloads cost less to copy than to pass as buffers of their own;
    // a batch (at most the queue bound) then holds at most ~130 KiB of copies,
    // given back once it is written.
    static constexpr size_t kCopyLimit = 512;

    explicit textFrames(size_t fragmentSize) : fragmentSize_(fragmentSize) {}

    std::span<const boost::asio::const_buffer> Build(std::span<const types::Message> messages);
    // Keeps the space of small batches for the next one and gives back that of
    // large ones, so that what a connection holds never grows with its traffic.
    void Clear();

private:
    size_t blockSize(std::span<const types::Message> messages) const;
    void addMessage(const std::string& payload);
    void endSegment();

    size_t fragmentSize_;
    std::vector<char> block_;       // headers and copied payloads, in wire order
    size_t segmentStart_ = 0;       // the part of block_ not yet in buffers_
    std::vector<boost::asio::const_buffer> buffers_;
};

// What the writer needs of its connection, whose one timer watches the write
// deadline and the pings. Called on the connection's io thread.
class writerHost {
public:
    // Keeps the connection, and with it the writer, alive while a step is pending.
    virtual std::shared_ptr<void> Owner() = 0;
    // A write is under way: its deadline runs from now, or from the end of
    // the writes before it (the stream's control frames may be under way too).
    virtual void WriteBegun() = 0;
    virtual void WriteEnded() = 0;   // a write is over
    virtual void PingWritten() = 0;  // the next ping falls due a period from now
    virtual void BatchWritten(size_t messages) = 0;  // a batch of messages goes to the socket
    // Closes the socket: after a failed write.
    virtual void CloseSocket() = 0;

protected:
    ~writerHost() = default;
};

// The writer of one connection, whose stream runs over corkLayer<Stream>.
// Write and Close from any thread; the rest on the connection's io thread.
template <class Stream>
class wsWriter final : public wakeable {
public:
    wsWriter(wsStream<Stream>& ws, Hub& hub, writerHost& host);

    types::WriteResult Write(types::Message message);
    // The close frame (with `code` as its status unless none), behind what is
    // queued; nothing is queued after it.
    void Close(boost::beast::websocket::close_code code = boost::beast::websocket::close_code::none);
    // Lets the writer run; what was queued before leaves now.
    void Start();
    // A ping goes ahead of what is queued, at the writer's next step.
    void RequestPing();
    // The connection is over: what is queued is let go, nothing more is written.
    void End();
    bool Ended();

    void Woken(std::shared_ptr<wakeable> self) override;

private:
    using selfPtr = std::shared_ptr<wsWriter>;

    selfPtr self() { return selfPtr(host_.Owner(), this); }
    void writeNext(selfPtr self);
    void writeBatch(selfPtr self);
    void batchWritten(selfPtr self, boost::system::error_code ec, bool closeAfter);
    void sendPing(selfPtr self);
    void closeStream(selfPtr self);
    void nextTurn(selfPtr self);
    void wake();
    void clearBatch();
    bool failed(boost::system::error_code ec);
    void failWrites();

    wsStream<Stream>& ws_;
    Hub& hub_;
    writerHost& host_;

    std::mutex mu_;  // guards the queue and the flags below; taken by writers from any task
    std::vector<types::Message> queue_;  // swapped with the batch
    bool closing_ = false;     // a close frame is queued or writing failed: nothing more is queued
    boost::beast::websocket::close_code closeCode_ = boost::beast::websocket::close_code::none;  // its status
    bool ended_ = false;       // the connection is over
    bool writerIdle_ = false;  // the writer waits for a message or ping and must be woken
    bool pingDue_ = false;     // the writer sends a ping next

    // Io-thread-only: the batch being written and its frames.
    std::vector<types::Message> batch_;
    textFrames frames_;
    writerWakes& wakes_;
};

extern template class wsWriter<boost::asio::ip::tcp::socket>;
extern template class wsWriter<tlsConnection>;

}  // namespace brindle::integratedServer
