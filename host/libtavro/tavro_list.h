#ifndef TAVRO_LIST_H
#define TAVRO_LIST_H

/* Intrusive doubly linked list with a head node: a record holds a
 * tavro_list_t and is reached from it by TAVRO_LIST_ENTRY. A head is empty
 * when it points at itself; a node out of every list points at itself too,
 * so that removing it twice is harmless. */

#include <stddef.h>

typedef struct tavro_list_s {
    struct tavro_list_s* next;
    struct tavro_list_s* prev;
} tavro_list_t;

#define TAVRO_LIST_ENTRY(node, type, member) ((type*)((char*)(node)-offsetof(type, member)))

#define TAVRO_LIST_FOREACH(it, head) for ((it) = (head)->next; (it) != (head); (it) = (it)->next)

static inline void tavro_list_init(tavro_list_t* node)
{
    node->next = node;
    node->prev = node;
}

static inline int tavro_list_empty(const tavro_list_t* head)
{
    return head->next == head;
}

static inline void tavro_list_push_back(tavro_list_t* head, tavro_list_t* node)
{
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

static inline void tavro_list_remove(tavro_list_t* node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    tavro_list_init(node);
}

/* The first node, taken out; null when the list is empty. */
static inline tavro_list_t* tavro_list_pop_front(tavro_list_t* head)
{
    tavro_list_t* node = head->next;
    if (node == head) {
        return NULL;
    }
    tavro_list_remove(node);
    return node;
}

/* Moves every node of from to the end of to, in their order. */
static inline void tavro_list_splice_back(tavro_list_t* to, tavro_list_t* from)
{
    if (tavro_list_empty(from)) {
        return;
    }
    from->next->prev = to->prev;
    to->prev->next = from->next;
    from->prev->next = to;
    to->prev = from->prev;
    tavro_list_init(from);
}

#endif
