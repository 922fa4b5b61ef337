/*
 * Implements a red-black tree over nodes that the callers supply, keeping each node's colour in
 * the top bit of its parent word. Both inserting calls share one path: descend finds the equal
 * node or the free spot, attach links the node there in red, and insert_fixup restores the colour
 * rules on the way up. Removal unlinks the node first and then lets remove_fixup repair the path
 * that lost a black node. Between calls the root is black, a red node has no red child, and each
 * path down from a node to an empty link passes the same number of black nodes. The rightmost
 * pointer is updated by attach and removal alone, since rotations do not change key order.
 */
#include "rbtree.h"

namespace {

static_assert(sizeof(uintptr_t) == 8, "the colour lives in bit 63 of the parent word");
// Node addresses must have this bit clear, because parent_of strips it and set_parent would read
// it as red.
constexpr uintptr_t kRed = uintptr_t(1) << 63;

rb_tree_node_t* parent_of(const rb_tree_node_t* n)
{
    return reinterpret_cast<rb_tree_node_t*>(n->parent & ~kRed);
}

// An empty link counts as black, so the fixups can ask about a missing uncle or nephew without a
// check of their own.
bool is_red(const rb_tree_node_t* n)
{
    return n != nullptr && (n->parent & kRed) != 0;
}

// Keeps n's colour, so rotations move links without recolouring.
void set_parent(rb_tree_node_t* n, rb_tree_node_t* p)
{
    n->parent = reinterpret_cast<uintptr_t>(p) | (n->parent & kRed);
}

void set_red(rb_tree_node_t* n)
{
    n->parent |= kRed;
}

void set_black(rb_tree_node_t* n)
{
    n->parent &= ~kRed;
}

void copy_colour(rb_tree_node_t* n, const rb_tree_node_t* from)
{
    n->parent = (n->parent & ~kRed) | (from->parent & kRed);
}

// Puts to in the place of from below from's parent.
void replace_child(rb_tree_t* tree, rb_tree_node_t* from, rb_tree_node_t* to)
{
    rb_tree_node_t* p = parent_of(from);
    if (p == nullptr) {
        tree->root = to;
    } else if (p->left == from) {
        p->left = to;
    } else {
        p->right = to;
    }
}

// Needs a right child. x's parent word is read by replace_child and again for y, so it may be
// pointed at y only at the end.
void rotate_left(rb_tree_t* tree, rb_tree_node_t* x)
{
    rb_tree_node_t* y = x->right;
    x->right = y->left;
    if (y->left != nullptr) {
        set_parent(y->left, x);
    }
    replace_child(tree, x, y);
    set_parent(y, parent_of(x));
    y->left = x;
    set_parent(x, y);
}

void rotate_right(rb_tree_t* tree, rb_tree_node_t* x)
{
    rb_tree_node_t* y = x->left;
    x->left = y->right;
    if (y->right != nullptr) {
        set_parent(y->right, x);
    }
    replace_child(tree, x, y);
    set_parent(y, parent_of(x));
    y->right = x;
    set_parent(x, y);
}

// Enters with z red; the one rule that can be broken is a red z under a red p. A red uncle is
// solved by recolouring, which moves the problem up to g; a black one by rotation, which ends the
// loop because p is then black. Example: inserting 10, 20, 30 gives black 10, red 20, red 30; p =
// 20 turns black, g = 10 red, and the left rotation leaves 20 on top of red 10 and 30.
void insert_fixup(rb_tree_t* tree, rb_tree_node_t* z)
{
    rb_tree_node_t* p;
    while ((p = parent_of(z)) != nullptr && is_red(p)) {
        rb_tree_node_t* g = parent_of(p); // a red node is never the root
        if (p == g->left) {
            rb_tree_node_t* u = g->right;
            if (is_red(u)) {
                set_black(p);
                set_black(u);
                set_red(g);
                z = g;
                continue;
            }
            // z lies between p and g in key order. Turning p first makes it an outer grandchild,
            // with z and p swapping roles, so that the single rotation at g suffices.
            if (z == p->right) {
                rotate_left(tree, p);
                z = p;
                p = parent_of(z);
            }
            set_black(p);
            set_red(g);
            rotate_right(tree, g);
        } else {
            rb_tree_node_t* u = g->left;
            if (is_red(u)) {
                set_black(p);
                set_black(u);
                set_red(g);
                z = g;
                continue;
            }
            if (z == p->left) {
                rotate_right(tree, p);
                z = p;
                p = parent_of(z);
            }
            set_black(p);
            set_red(g);
            rotate_left(tree, g);
        }
    }
    // Recolouring may have turned the root red; blackening it adds one black to all paths alike.
    set_black(tree->root);
}

// Descends to key; *found is the equal node, else *attach_to and *left tell
// where a new node goes and *rightmost whether every step went right.
rb_tree_node_t* descend(rb_tree_t* tree, const void* key, rb_tree_node_t** attach_to, bool* left,
                        bool* rightmost)
{
    rb_tree_node_t* n = tree->root;
    *attach_to = nullptr;
    *left = false;
    *rightmost = true;
    while (n != nullptr) {
        int c = tree->cmp(tree->state, key, n->key);
        if (c == 0) {
            return n;
        }
        *attach_to = n;
        *left = c < 0;
        if (c < 0) {
            *rightmost = false;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return nullptr;
}

// Stores the key pointer, not a copy, so the key must stay valid while the node is in the tree.
// All four fields of node are written, so the caller need not prepare them.
void attach(rb_tree_t* tree, const void* key, rb_tree_node_t* node, rb_tree_node_t* parent, bool left,
            bool rightmost)
{
    node->key = key;
    node->left = nullptr;
    node->right = nullptr;
    if (parent == nullptr) {
        node->parent = 0; // black root
        tree->root = node;
        tree->rightmost = node;
        return;
    }
    // A red leaf leaves the black counts unchanged, so only its parent's colour may need repair.
    node->parent = reinterpret_cast<uintptr_t>(parent) | kRed;
    if (left) {
        parent->left = node;
    } else {
        parent->right = node;
    }
    if (rightmost) {
        tree->rightmost = node;
    }
    insert_fixup(tree, node);
}

// Steps to the largest node of the left subtree, or else climbs until it leaves a right subtree.
// Null means n holds the smallest key.
rb_tree_node_t* predecessor(const rb_tree_node_t* n)
{
    if (n->left != nullptr) {
        rb_tree_node_t* m = n->left;
        while (m->right != nullptr) {
            m = m->right;
        }
        return m;
    }
    rb_tree_node_t* p = parent_of(n);
    while (p != nullptr && n == p->left) {
        n = p;
        p = parent_of(p);
    }
    return p;
}

// Paths through x are one black short. x may be null, which is why its parent is passed
// separately. The sibling w is never null, since its side still has the greater black count.
void remove_fixup(rb_tree_t* tree, rb_tree_node_t* x, rb_tree_node_t* x_parent)
{
    while (x != tree->root && !is_red(x)) {
        if (x == x_parent->left) {
            rb_tree_node_t* w = x_parent->right;
            // Rotating a red sibling up gives x a black one, which the cases below require.
            if (is_red(w)) {
                set_black(w);
                set_red(x_parent);
                rotate_left(tree, x_parent);
                w = x_parent->right;
            }
            // Reddening w shortens its side too, so the shortage moves up to x_parent. If that
            // node is red, the loop ends and the final blackening makes up for it.
            if (!is_red(w->left) && !is_red(w->right)) {
                set_red(w);
                x = x_parent;
                x_parent = parent_of(x);
            } else {
                // Only the near nephew is red; this rotation puts a red node on the far side,
                // where the last rotation needs it.
                if (!is_red(w->right)) {
                    set_black(w->left);
                    set_red(w);
                    rotate_right(tree, w);
                    w = x_parent->right;
                }
                // w takes over x_parent's place and colour, while x_parent turns black on the
                // short side. That fills the gap, and setting x to the root ends the loop.
                copy_colour(w, x_parent);
                set_black(x_parent);
                set_black(w->right);
                rotate_left(tree, x_parent);
                x = tree->root;
            }
        } else {
            rb_tree_node_t* w = x_parent->left;
            if (is_red(w)) {
                set_black(w);
                set_red(x_parent);
                rotate_right(tree, x_parent);
                w = x_parent->left;
            }
            if (!is_red(w->left) && !is_red(w->right)) {
                set_red(w);
                x = x_parent;
                x_parent = parent_of(x);
            } else {
                if (!is_red(w->left)) {
                    set_black(w->right);
                    set_red(w);
                    rotate_left(tree, w);
                    w = x_parent->left;
                }
                copy_colour(w, x_parent);
                set_black(x_parent);
                set_black(w->left);
                rotate_right(tree, x_parent);
                x = tree->root;
            }
        }
    }
    // x is null here only when the last node was removed.
    if (x != nullptr) {
        set_black(x);
    }
}

// Recurses to the left and loops to the right, so the stack depth is bounded by the tree's height.
void walk(rb_tree_node_t* n, void* arg, rb_tree_walk_cb fn)
{
    while (n != nullptr) {
        walk(n->left, arg, fn);
        // Read before fn, which may release the node.
        rb_tree_node_t* right = n->right;
        fn(n, arg);
        n = right;
    }
}

// state is the two-argument comparator itself, stored there by rb_tree_new.
int __rb_tree_cmp_mapper(void* state, const void* key, const void* node_key)
{
    return reinterpret_cast<rb_tree_cmp_cb>(state)(key, node_key);
}

} // namespace

int rb_tree_new_ex(rb_tree_t* tree, rb_tree_cmp_ex_cb cmp, void* state)
{
    if (tree == nullptr || cmp == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    tree->root = nullptr;
    tree->rightmost = nullptr;
    tree->cmp = cmp;
    tree->state = state;
    return RB_TREE_OK;
}

int rb_tree_new(rb_tree_t* tree, rb_tree_cmp_cb cmp)
{
    if (tree == nullptr || cmp == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    return rb_tree_new_ex(tree, __rb_tree_cmp_mapper, reinterpret_cast<void*>(cmp));
}

int rb_tree_destroy(rb_tree_t* tree)
{
    if (tree == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    // With cmp cleared, finds and inserts return RB_TREE_BAD_ARGS until the header is set up
    // again.
    tree->root = nullptr;
    tree->cmp = nullptr;
    tree->rightmost = nullptr;
    tree->state = nullptr;
    return RB_TREE_OK;
}

int rb_tree_empty(rb_tree_t* tree, int* out)
{
    if (tree == nullptr || out == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    *out = tree->root == nullptr ? 1 : 0;
    return RB_TREE_OK;
}

int rb_tree_find(rb_tree_t* tree, const void* key, rb_tree_node_t** out)
{
    if (tree == nullptr || out == nullptr || tree->cmp == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    rb_tree_node_t* n = tree->root;
    while (n != nullptr) {
        int c = tree->cmp(tree->state, key, n->key);
        if (c == 0) {
            *out = n;
            return RB_TREE_OK;
        }
        n = c < 0 ? n->left : n->right;
    }
    *out = nullptr;
    return RB_TREE_NOT_FOUND;
}

int rb_tree_insert(rb_tree_t* tree, const void* key, rb_tree_node_t* node)
{
    if (tree == nullptr || node == nullptr || tree->cmp == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    rb_tree_node_t* parent;
    bool left;
    bool rightmost;
    if (descend(tree, key, &parent, &left, &rightmost) != nullptr) {
        return RB_TREE_EXISTS;
    }
    attach(tree, key, node, parent, left, rightmost);
    return RB_TREE_OK;
}

// Returns RB_TREE_OK in both cases; the caller learns whether its node was filed by comparing *out
// with node.
int rb_tree_find_or_insert(rb_tree_t* tree, const void* key, rb_tree_node_t* node, rb_tree_node_t** out)
{
    if (tree == nullptr || node == nullptr || out == nullptr || tree->cmp == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    rb_tree_node_t* parent;
    bool left;
    bool rightmost;
    rb_tree_node_t* found = descend(tree, key, &parent, &left, &rightmost);
    if (found != nullptr) {
        *out = found;
        return RB_TREE_OK;
    }
    attach(tree, key, node, parent, left, rightmost);
    *out = node;
    return RB_TREE_OK;
}

// Membership is not checked: z must be in this tree, as its links are followed and rewritten.
int rb_tree_remove(rb_tree_t* tree, rb_tree_node_t* z)
{
    if (tree == nullptr || z == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    // Must come before the unlinking, while the links around z are still whole.
    if (tree->rightmost == z) {
        tree->rightmost = predecessor(z);
    }

    rb_tree_node_t* x;
    rb_tree_node_t* x_parent;
    bool removed_red;
    if (z->left == nullptr || z->right == nullptr) {
        x = z->left != nullptr ? z->left : z->right;
        x_parent = parent_of(z);
        if (x != nullptr) {
            set_parent(x, x_parent);
        }
        replace_child(tree, z, x);
        removed_red = is_red(z);
    } else {
        // Two children: the in-order successor y takes z's place and colour.
        rb_tree_node_t* y = z->right;
        while (y->left != nullptr) {
            y = y->left;
        }
        x = y->right;
        // y inherits z's colour, so the colour lost is the one at y's old position. Example:
        // removing black 20 from above red 10 and 30 moves 30 up and blackens it; a red was lost,
        // so no fixup follows.
        removed_red = is_red(y);
        // Here x stays below y, so y is its parent, not z, which is leaving.
        if (y == z->right) {
            x_parent = y;
        } else {
            x_parent = parent_of(y);
            if (x != nullptr) {
                set_parent(x, x_parent);
            }
            x_parent->left = x;
            y->right = z->right;
            set_parent(z->right, y);
        }
        y->left = z->left;
        set_parent(z->left, y);
        replace_child(tree, z, y);
        y->parent = z->parent; // z's parent and colour
    }
    // Losing a red node changes no black count.
    if (!removed_red) {
        remove_fixup(tree, x, x_parent);
    }
    return RB_TREE_OK;
}

int rb_tree_inorder(rb_tree_t* tree, void* arg, rb_tree_walk_cb fn)
{
    if (tree == nullptr || fn == nullptr) {
        return RB_TREE_BAD_ARGS;
    }
    walk(tree->root, arg, fn);
    return RB_TREE_OK;
}
