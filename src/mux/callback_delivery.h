// The callback output: one block of whole packets per frame, the table and
// clock packets emitted since the previous frame in front of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mux/byte_buffer.h"
#include "ts188.h"

namespace ts188 {

class CallbackDelivery {
public:
    enum class Stream { kVideo, kAudio };

    static constexpr uint32_t kVideoFrameBuffer = 4147200;  // 22,059 whole packets
    static constexpr uint32_t kAudioFrameBuffer = 192000;   // 1,021 whole packets
    static constexpr uint32_t kPendingStep = 9400;          // 50 packets

    // The five buffers, allocated before they are installed.
    struct Buffers {
        ByteBuffer videoPacket, audioPacket, pending, videoDelivery, audioDelivery;
        // False when memory for one of them could not be had.
        bool Allocate();
    };

    // Installs the host's callback with its buffers; false when one was
    // installed before (a null callback too: it takes the buffers).
    bool Install(TsOutputCallback cb, void* user, Buffers& buffers);
    bool Installed() const { return static_cast<bool>(videoPacketBuffer); }
    // Whether frames and table packets go to a callback.
    bool Active() const { return callback != nullptr; }

    // The buffer that collects the packets of one frame of at most `packets`
    // packets: it stays valid until this stream's next FrameBuffer call or
    // Release, so the stream's writer fills it without holding a lock. Null
    // when no callback is active, or (with `noMemory` set) when a video
    // buffer large enough can't be had.
    uint8_t* FrameBuffer(Stream stream, size_t packets, bool& noMemory);
    // Calls the callback with the pending packets and then `fill` bytes of
    // the frame at `frame`, in one block; the pending packets are then gone.
    // Where the two together would pass 32 bits, the pending packets go in
    // a block of their own first.
    void DeliverFrame(Stream stream, const uint8_t* frame, uint32_t fill);
    // Queues a table or clock packet for the next frame; false when the
    // buffers can't grow (the packet misses the callback).
    bool AppendPending(const uint8_t* packet);

    // Frees the buffers; pending packets are dropped without delivery.
    void Release();

    uint32_t PendingCapacity() const { return pendingCapacity; }
    uint32_t PendingLength() const { return pendingLength; }
    size_t DeliveryBufferSize(Stream stream) const {
        return (stream == Stream::kVideo ? videoDeliveryBuffer : audioDeliveryBuffer).size();
    }

private:
    TsOutputCallback callback = nullptr;
    void* callbackUser = nullptr;
    ByteBuffer videoPacketBuffer;
    ByteBuffer audioPacketBuffer;
    ByteBuffer videoDeliveryBuffer;
    ByteBuffer audioDeliveryBuffer;
    ByteBuffer pendingTables;
    uint32_t pendingLength = 0;
    uint32_t pendingCapacity = 0;
};

}  // namespace ts188
