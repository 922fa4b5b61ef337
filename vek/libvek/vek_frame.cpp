/* Link frames: the 2- or 4-byte big-endian length header, the reassembly of
 * received chunks and the packing of queued frames into OUT transfers. */
#include "vek_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

// Puts the header directly against the payload, which starts at area + 4, so header and payload
// are one contiguous run in both forms. offset and hand_size record which form was used;
// vek_frame_start and vek_frame_size read them, so len and flags must be final before this runs,
// and it must run before vek_output_pack.
void vek_frame_header_write(vek_data_t* data)
{
    uint8_t* area = data->parent->buffer;
    uint32_t len = data->len;
    if (len <= VEK_FRAME_SHORT_MAX) {
        // A short length needs at most 12 bits, which leaves the upper four bits of the byte to
        // the flags; 0x7f keeps the long-form bit out. 300 bytes (0x012c) with flag 0x40 give 0x41
        // 0x2c.
        area[2] = (uint8_t)((len >> 8) | (data->flags & 0x7f));
        area[3] = (uint8_t)len;
        data->parent->offset = 2;
        data->parent->hand_size = 2;
    } else {
        // 5000 bytes (0x1388) without other flags give 0x80 0x00 0x13 0x88.
        area[0] = (uint8_t)((len >> 24) | data->flags | VEK_FRAME_LONG);
        area[1] = (uint8_t)(len >> 16);
        area[2] = (uint8_t)(len >> 8);
        area[3] = (uint8_t)len;
        data->parent->offset = 0;
        data->parent->hand_size = 4;
    }
}

/* ---- reassembly ------------------------------------------------------ */

static void input_begin_frame(vek_device_data_input_t* in)
{
    // Two bytes are enough to tell the short form from the long one, so each frame starts by
    // asking for just those.
    in->stage = VEK_STAGE_HEAD;
    in->pkg_len = 2;
    in->cur_len = 0;
}

// pkg_len is 0 only before the first chunk and after a reset; otherwise the boundary is a header
// of which no byte has come yet.
static bool input_at_frame_start(const vek_device_data_input_t* in)
{
    return in->pkg_len == 0 || (in->stage == VEK_STAGE_HEAD && in->cur_len == 0);
}

/* Enters the payload stage of a frame of len bytes; a payload that does not
 * fit the current buffer gets one of its own, or is skipped in drop mode. */
static void input_begin_payload(vek_handle_t* h, const xlog_t* log, vek_device_data_input_t* in,
                                uint32_t len, bool long_form)
{
    in->input_flags &= (uint8_t)~VEK_INPUT_DROP;
    if (len == 0) {
        /* an empty frame completes at once and is not delivered */
        input_begin_frame(in);
        return;
    }
    in->stage = VEK_STAGE_PAYLOAD;
    in->pkg_len = len;
    in->cur_len = 0;
    if (len <= vek_data_capacity(in->output)) {
        return;
    }
    /* The length comes from the peer: never allocate beyond a payload the
     * link can carry. */
    vek_data_t* bigger = len <= VEK_MAX_PAYLOAD ? on_data_create(h, (int)len) : nullptr;
    if (!bigger) {
        // The old buffer stays in place: the payload is counted but not copied, and the next
        // header still has somewhere to go.
        in->input_flags |= VEK_INPUT_DROP;
        if (long_form) {
            VEK_LOG(log, "pkg_len -->>%d\n", len);
        } else {
            VEK_LOG(log, "input->pkg_len -->>%d\n", len);
        }
        return;
    }
    // Released only once the replacement exists. The header bytes it held are already decoded into
    // pkg_len and frame_flags.
    on_data_destroy(h, in->output);
    in->output = bigger;
}

static uint16_t read_be16(const uint8_t* p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

// A small state machine that keeps its position in the input record, so a frame may be cut
// anywhere, even inside its header. Header bytes are collected in the same buffer as the payload
// and then overwritten by it.
int vek_input_parse(vek_handle_t* h, const xlog_t* log, vek_device_data_input_t* in,
                    const uint8_t* bytes, uint32_t len, uint64_t now, vek_frame_ready_cb ready,
                    void* arg)
{
    if (!in->output) {
        in->output = on_data_create(h, VEK_DEFAULT_FRAME);
        if (!in->output) {
            VEK_LOG(log, "on_output_create error,size-->%d\n", VEK_DEFAULT_FRAME);
            return VEK_ERR_OTHER;
        }
    }
    if (in->pkg_len == 0) {
        input_begin_frame(in);
    } else if (!input_at_frame_start(in) && now >= in->last_recv_time + VEK_RESYNC_SECONDS) {
        /* a frame left open for this long was cut: read afresh */
        in->input_flags &= (uint8_t)~VEK_INPUT_DROP;
        input_begin_frame(in);
    }
    // Taken for each chunk, so the resync limit measures the silence between two chunks and not
    // the age of the frame.
    in->last_recv_time = now;

    uint32_t pos = 0;
    while (pos < len) {
        // cur_len is below pkg_len whenever the loop comes round, because empty payloads never
        // enter the payload stage; n is therefore at least 1 and the loop advances.
        uint32_t n = std::min(in->pkg_len - in->cur_len, len - pos);
        if (!(in->input_flags & VEK_INPUT_DROP)) {
            memcpy(in->output->buf + in->cur_len, bytes + pos, n);
        }
        pos += n;
        // The stage wants more than the chunk had left, so the chunk is used up and the next call
        // continues from cur_len.
        if (in->cur_len + n < in->pkg_len) {
            if (in->input_flags & VEK_INPUT_DROP) {
                VEK_LOG(log, "error,input->cur_len -->>%d len-->%d pkg_len -->%d\n", in->cur_len, n,
                        in->pkg_len);
            }
            in->cur_len += n;
            return VEK_FRAME_OPEN;
        }
        in->cur_len += n;

        const uint8_t* b = in->output->buf;
        switch (in->stage) {
        case VEK_STAGE_HEAD: {
            uint16_t word = read_be16(b);
            in->input_flags &= (uint8_t)~VEK_INPUT_DROP;
            // The whole first byte is kept, length bits included: the header 0x41 0x2c leaves 0x41
            // here.
            in->frame_flags = (uint8_t)(word >> 8);
            if (word & 0x8000) {
                in->stage = VEK_STAGE_HEAD_LONG;
                in->pkg_len = 4;
                // The two bytes already read count towards the four, so the rest of the header
                // lands behind them at buf + 2.
                in->cur_len = 2;
            } else {
                input_begin_payload(h, log, in, word & 0x0fff, false);
            }
            break;
        }
        case VEK_STAGE_HEAD_LONG: {
            // The length has 28 bits once the flag nibble is masked off: 0x80 0x01 0x00 0x00 gives
            // 1 << 16 | 0, or 65536.
            uint32_t length = (uint32_t)(read_be16(b) & 0x0fff) << 16 | read_be16(b + 2);
            input_begin_payload(h, log, in, length, true);
            break;
        }
        default:
            if (in->input_flags & VEK_INPUT_DROP) {
                printf("Net buf too long ,size -->>%d max size --->%d\n", in->pkg_len,
                       vek_data_capacity(in->output));
                // The skipped payload has been counted to its end, so the next byte is a header
                // again and must be copied.
                in->input_flags &= (uint8_t)~VEK_INPUT_DROP;
                input_begin_frame(in);
                break;
            }
            in->output->len = in->cur_len;
            in->output->flags = in->frame_flags;
            ready(arg, in->output);
            input_begin_frame(in);
            /* The delivered payload was valid only during the call: a default
             * buffer serves the next frame as it is. */
            if (vek_data_capacity(in->output) == VEK_DEFAULT_CAPACITY) {
                break;
            }
            on_data_destroy(h, in->output);
            in->output = nullptr;
            // With nothing left to read, the default buffer is left for the next call to create.
            if (pos == len) {
                return VEK_OK;
            }
            in->output = on_data_create(h, VEK_DEFAULT_FRAME);
            if (!in->output) {
                VEK_LOG(log, "on_output_create error,size-->%d\n", VEK_DEFAULT_FRAME);
                return VEK_ERR_OTHER;
            }
            break;
        }
    }
    return input_at_frame_start(in) ? VEK_OK : VEK_FRAME_OPEN;
}

// Leaves the record ready for reuse: the zero pkg_len makes the next vek_input_parse start at a
// header, with a new buffer.
void vek_input_reset(vek_handle_t* h, vek_device_data_input_t* in)
{
    on_data_destroy(h, in->output);
    in->output = nullptr;
    in->pkg_len = in->cur_len = 0;
    in->input_flags = 0;
}

/* ---- OUT packing ----------------------------------------------------- */

vek_device_data_output_t* vek_output_create(void)
{
    // Rounds the record up to a multiple of 16, for example 100 to 112, so the halves start at an
    // aligned offset within the block.
    size_t head = (sizeof(vek_device_data_output_t) + 15) & ~size_t(15);
    auto* mem = static_cast<uint8_t*>(calloc(1, head + 2 * VEK_TRANSFER_SIZE));
    if (!mem) {
        return nullptr;
    }
    auto* out = reinterpret_cast<vek_device_data_output_t*>(mem);
    out->aio_buf = mem + head;
    out->output[0].buf = out->aio_buf;
    out->output[1].buf = out->aio_buf + VEK_TRANSFER_SIZE;
    return out;
}

void vek_output_free(vek_handle_t* h, vek_device_data_output_t* out)
{
    if (!out) {
        return;
    }
    while (vek_data_multiple_t* node = vek_data_list_pop(&out->data)) {
        on_data_destroy(h, node->data);
        free(node);
    }
    // The halves lie in this same block, so no transfer may still be using one of them.
    free(out);
}

// Lays frames end to end without regard to transfer borders. A frame of 10000 bytes puts 8192 into
// one empty half and leaves data_offset at 8192; the next half begins with the other 1808.
void vek_output_pack(vek_handle_t* h, vek_device_data_output_t* out)
{
    if (!out->ready_output) {
        out->ready_output = &out->output[out->output_index++ & 1];
        out->ready_output->ready_buf_offset = 0;
    }
    _vek_device_data_output_t* half = out->ready_output;
    while (out->data.head && half->ready_buf_offset < VEK_TRANSFER_SIZE) {
        vek_data_t* d = out->data.head->data;
        uint32_t left = vek_frame_size(d) - (uint32_t)out->data_offset;
        uint32_t room = (uint32_t)(VEK_TRANSFER_SIZE - half->ready_buf_offset);
        uint32_t n = std::min(left, room);
        memcpy(half->buf + half->ready_buf_offset, vek_frame_start(d) + out->data_offset, n);
        half->ready_buf_offset += (int)n;
        out->data_offset += (int)n;
        // A frame stays at the head of the queue until its last byte is copied, since data_offset
        // always refers to the head.
        if (n == left) {
            vek_data_multiple_t* node = vek_data_list_pop(&out->data);
            on_data_destroy(h, node->data);
            free(node);
            out->data_offset = 0;
        }
    }
}

_vek_device_data_output_t* vek_output_begin(vek_device_data_output_t* out)
{
    _vek_device_data_output_t* half = out->ready_output;
    // One transfer at a time: while a half is in flight the other only fills.
    if (out->transfer_output || !half || half->ready_buf_offset == 0) {
        return nullptr;
    }
    out->transfer_output = half;
    // The index alternates between the halves, and none was in flight until now, so the half
    // chosen here is free to be filled.
    out->ready_output = &out->output[out->output_index++ & 1];
    out->ready_output->ready_buf_offset = 0;
    return half;
}

// Must follow each half handed out by vek_output_begin, which returns null until transfer_output
// is cleared here.
void vek_output_done(vek_device_data_output_t* out)
{
    if (out->transfer_output) {
        out->transfer_output->ready_buf_offset = 0;
    }
    out->transfer_output = nullptr;
}
