/*
 * Fuzzed ring reader: the shared pages of a connection as a hostile peer may
 * leave them at any moment, read by the reader end of a ring. The reader
 * must never read outside the ring, never hand out more than it was asked
 * for, and say kBroken for a ring that breaks the layout (a fresh reader
 * then goes on, as a new connection would).
 *
 * Input: operations until the input ends, each a u8 op and its operands:
 *   0  u16 at, u8 n, n bytes   raw bytes written into the ring at `at`
 *   1  u32 value               the peer's tail set to value
 *   2  u16 capacity            a pop of up to capacity bytes (mod 70000)
 *   3  u16 size, u8 flags      a well-formed record of size bytes pushed by
 *                              a writer end (flags & 3 on the record)
 *   4  u32 value               the peer scribbles over the reader's own
 *                              published head
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz_bytes.h"
#include "fuzz_entries.h"
#include "transport/shm/ring.h"

namespace hwsched::fuzz {

using transport::shm::kRingSize;
using transport::shm::RingControl;
using transport::shm::RingReader;
using transport::shm::RingVerdict;
using transport::shm::RingWriter;

void ringReader(const uint8_t* data, size_t size) {
    // One ring's control block and bytes, as in the shared region; the
    // bytes sit on their own allocation so that a stray read shows.
    static RingControl control;
    std::memset(static_cast<void*>(&control), 0, sizeof(control));
    std::vector<uint8_t> ring(kRingSize);
    std::optional<RingReader> reader;
    reader.emplace(&control, ring.data());
    RingWriter writer(&control, ring.data());
    std::vector<uint8_t> out;
    std::vector<uint8_t> payload;

    FuzzBytes input(data, size);
    while (!input.empty()) {
        switch (input.u8() % 5) {
            case 0: {
                const uint32_t at = input.u16() * 4u % kRingSize;
                const std::vector<uint8_t> bytes = input.bytes(input.u8());
                const size_t n = std::min<size_t>(bytes.size(), kRingSize - at);
                if (n > 0) std::memcpy(ring.data() + at, bytes.data(), n);
                break;
            }
            case 1:
                control.writer.tail.store(input.u32());
                break;
            case 2: {
                out.assign(input.u16() % 70000, 0);
                size_t count = 0;
                bool descriptor = false;
                const RingVerdict verdict = reader->pop(out.data(), out.size(), &count, &descriptor);
                if (count > out.size()) std::abort();
                // Every byte handed out is touched: ASan sees a copy that strayed.
                unsigned sum = 0;
                for (size_t i = 0; i < count; ++i) sum += out[i];
                if (sum == 0xffffffffu) std::abort();
                if (verdict == RingVerdict::kBroken) reader.emplace(&control, ring.data());
                break;
            }
            case 3: {
                payload.assign(input.u16(), 0x5a);
                const uint32_t flags = input.u8() & 3u;
                iovec iov{payload.data(), payload.size()};
                size_t offset = 0;
                (void)writer.push(&iov, 1, &offset, payload.size(), flags);
                break;
            }
            case 4:
                control.reader.head.store(input.u32());
                break;
        }
    }
}

}  // namespace hwsched::fuzz
