/* Data buffers: reference-counted blocks with four bytes reserved in front
 * of the payload; small ones come from eight reusable slots. */
#include "vek_internal.h"

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

/* One allocation: head, buffer record, then the area. */
struct vek_data_block {
    // Must stay the first member: block_delete and the slot reuse cast a head pointer straight
    // back to the whole block.
    __data_s head;
    vek_data_s data;
};

// Rounded up to a multiple of 16 so that the area behind it keeps the alignment of the allocation;
// 100 would become 112.
constexpr size_t block_header = (sizeof(vek_data_block) + 15) & ~size_t(15);

vek_data_block* block_new(uint32_t area, uint8_t flags)
{
    void* mem = calloc(1, block_header + area);
    if (!mem) {
        return nullptr;
    }
    auto* b = new (mem) vek_data_block{};
    b->head.max_len = area;
    b->head.flags = flags;
    b->head.buffer = static_cast<uint8_t*>(mem) + block_header;
    b->data.parent = &b->head;
    return b;
}

void block_delete(__data_s* head)
{
    auto* b = reinterpret_cast<vek_data_block*>(head);
    b->~vek_data_block();
    free(b);
}

vek_data_t* block_start(vek_data_block* b, int size)
{
    b->data.flags = 0;
    b->data.len = (uint32_t)size;
    b->data.buf = b->head.buffer + VEK_DATA_RESERVED;
    b->data.next = nullptr;
    return &b->data;
}

} // namespace

vek_data_t* on_data_create(vek_handle_t* handle, int size)
{
    if (!handle) {
        printf("Handle is null\n");
        return nullptr;
    }
    if (size <= 0) {
        VEK_LOG(&handle->log, "size is zero\n");
        return nullptr;
    }
    if (size > VEK_MAX_PAYLOAD) {
        return nullptr;
    }
    uint32_t area = ((uint32_t)size + VEK_DATA_RESERVED + 15) & ~15u;
    if (area < VEK_DATA_POOL_AREA) {
        area = VEK_DATA_POOL_AREA;
    }

    std::lock_guard<std::mutex> guard(handle->data_lock);
    if (area == VEK_DATA_POOL_AREA) {
        for (auto& slot : handle->data) {
            if (!slot) {
                vek_data_block* b = block_new(VEK_DATA_POOL_AREA, 0);
                if (!b) {
                    break;
                }
                b->head.ref = 1;
                slot = &b->head;
                return block_start(b, size);
            }
            int expected = 0;
            if (slot->ref.compare_exchange_strong(expected, 1)) {
                memset(slot->buffer, 0, slot->max_len);
                slot->offset = slot->hand_size = 0;
                return block_start(reinterpret_cast<vek_data_block*>(slot), size);
            }
        }
    }
    vek_data_block* b = block_new(area, VEK_DATA_HEAP);
    if (!b) {
        return nullptr;
    }
    b->head.ref = 1;
    return block_start(b, size);
}

void on_data_destroy(vek_handle_t* handle, vek_data_t* data)
{
    if (!handle || !data) {
        return;
    }
    std::lock_guard<std::mutex> guard(handle->data_lock);
    __data_s* head = data->parent;
    if (head->ref.fetch_sub(1) == 1 && (head->flags & VEK_DATA_HEAP)) {
        block_delete(head);
    }
}

void vek_data_pool_free(vek_handle_t* handle)
{
    std::lock_guard<std::mutex> guard(handle->data_lock);
    for (auto& slot : handle->data) {
        if (slot) {
            block_delete(slot);
        }
        slot = nullptr;
    }
}

void vek_data_list_append(vek_data_list_t* list, vek_data_multiple_t* node)
{
    node->next = nullptr;
    if (list->tail) {
        list->tail->next = node;
    } else {
        list->head = node;
    }
    list->tail = node;
}

vek_data_multiple_t* vek_data_list_pop(vek_data_list_t* list)
{
    vek_data_multiple_t* node = list->head;
    if (node) {
        list->head = node->next;
        if (!list->head) {
            list->tail = nullptr;
        }
        node->next = nullptr;
    }
    return node;
}

vek_data_list_t vek_data_list_take(vek_data_list_t* list)
{
    vek_data_list_t taken = *list;
    list->head = list->tail = nullptr;
    return taken;
}
