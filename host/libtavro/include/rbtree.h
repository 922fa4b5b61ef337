#ifndef TAVRO_RBTREE_H
#define TAVRO_RBTREE_H

/* Intrusive red-black tree. Nodes are embedded in their owners' records and
 * ordered by the owner's comparator; the tree allocates nothing and has no
 * lock (its owner guards it). It keeps a pointer to its largest node. */

#include <stdint.h>

#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define RB_TREE_OK 0
#define RB_TREE_NOT_FOUND 1
#define RB_TREE_BAD_ARGS 2
#define RB_TREE_EXISTS 3

typedef struct rb_tree_node_s rb_tree_node_t;
typedef struct rb_tree_s rb_tree_t;

/* Negative, 0 or positive as key orders before, equal to or after node_key. */
typedef int (*rb_tree_cmp_ex_cb)(void* state, const void* key, const void* node_key);
typedef int (*rb_tree_cmp_cb)(const void* key, const void* node_key);
typedef void (*rb_tree_walk_cb)(rb_tree_node_t* node, void* arg);

struct rb_tree_node_s {
    rb_tree_node_t* left;
    rb_tree_node_t* right;
    /* The parent node; its top bit (bit 63) is the colour: set = red. */
    uintptr_t parent;
    const void* key; /* the owner's key */
};

struct rb_tree_s {
    rb_tree_node_t* root; /* null when empty */
    rb_tree_cmp_ex_cb cmp;
    rb_tree_node_t* rightmost; /* the node with the largest key, null when empty */
    void* state;               /* first argument of cmp */
};

TAVRO_EXPORT int rb_tree_new_ex(rb_tree_t* tree, rb_tree_cmp_ex_cb cmp, void* state);
TAVRO_EXPORT int rb_tree_new(rb_tree_t* tree, rb_tree_cmp_cb cmp);
/* Clears the header; the nodes belong to their owners and are not touched. */
TAVRO_EXPORT int rb_tree_destroy(rb_tree_t* tree);
TAVRO_EXPORT int rb_tree_empty(rb_tree_t* tree, int* out);
TAVRO_EXPORT int rb_tree_find(rb_tree_t* tree, const void* key, rb_tree_node_t** out);
/* RB_TREE_EXISTS (node not filed) when an equal key is present. */
TAVRO_EXPORT int rb_tree_insert(rb_tree_t* tree, const void* key, rb_tree_node_t* node);
/* *out = the node with an equal key, or node after it was filed. */
TAVRO_EXPORT int rb_tree_find_or_insert(rb_tree_t* tree, const void* key, rb_tree_node_t* node,
                                        rb_tree_node_t** out);
/* Unlinks a node that is in the tree; the node's own fields are not cleared. */
TAVRO_EXPORT int rb_tree_remove(rb_tree_t* tree, rb_tree_node_t* node);
/* Calls fn for every node in ascending key order; fn may release the node
 * it is given, but must not change the tree. */
TAVRO_EXPORT int rb_tree_inorder(rb_tree_t* tree, void* arg, rb_tree_walk_cb fn);

#ifdef __cplusplus
}
#endif

#endif
