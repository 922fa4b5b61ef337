/*
 * Exercises an intrusive red-black tree whose nodes sit inside records that the tests own. Small
 * cases pin down result codes, the cached rightmost node and the walk, while a long random run is
 * compared with std::map. The structural checks bypass the tree's functions and follow the raw
 * links, so they also catch damage that a lookup would miss. Keys are compared through cmp_u64,
 * and the tree links records by address, so a record must stay in place while it is inserted.
 */
#include "rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// The parent word holds both the parent's address and, in bit 63, the node's colour. It has to be
// masked before it is used as a pointer.
constexpr uintptr_t kRed = uintptr_t(1) << 63;

// An owner record with its node embedded, keyed like the pending requests.
struct item {
    // Must stay the first member, because item_of casts a node pointer straight to its item.
    rb_tree_node_t node;
    uint64_t id;
};

item* item_of(rb_tree_node_t* n)
{
    return reinterpret_cast<item*>(n);
}

int cmp_u64(const void* key, const void* node_key)
{
    // Compares instead of subtracting, since a 64-bit difference does not fit in an int: keys 0
    // and 2^32 would come out equal after truncation.
    uint64_t a = *static_cast<const uint64_t*>(key);
    uint64_t b = *static_cast<const uint64_t*>(node_key);
    return a < b ? -1 : a > b ? 1 : 0;
}

rb_tree_node_t* parent_of(const rb_tree_node_t* n)
{
    return reinterpret_cast<rb_tree_node_t*>(n->parent & ~kRed);
}

bool red(const rb_tree_node_t* n)
{
    // A missing child counts as black, so callers can pass n->left or n->right unchecked.
    return n != nullptr && (n->parent & kRed) != 0;
}

// Checks the red-black properties below n and returns its black height.
int check_subtree(const rb_tree_node_t* n, const rb_tree_node_t* parent, int* errors)
{
    // An empty subtree has black height 1, so a black leaf returns 2 and a red leaf returns 1.
    if (n == nullptr) {
        return 1;
    }
    // The recursion hands down the node it came from, and the root is expected to have a null
    // parent.
    if (parent_of(n) != parent) {
        ++*errors;
        ADD_FAILURE() << "wrong parent link";
    }
    if (red(n) && (red(n->left) || red(n->right))) {
        ++*errors;
        ADD_FAILURE() << "red node with a red child";
    }
    const uint64_t id = *static_cast<const uint64_t*>(n->key);
    // Looks at direct children only, and an equal key is an error too. Order across the whole tree
    // is covered by comparing in_order results.
    if ((n->left != nullptr && *static_cast<const uint64_t*>(n->left->key) >= id)
        || (n->right != nullptr && *static_cast<const uint64_t*>(n->right->key) <= id)) {
        ++*errors;
        ADD_FAILURE() << "keys out of order";
    }
    int lh = check_subtree(n->left, n, errors);
    int rh = check_subtree(n->right, n, errors);
    if (lh != rh) {
        ++*errors;
        ADD_FAILURE() << "black heights differ";
    }
    // Red nodes add nothing. A black root with two red leaves gets 1 from each side and returns 2.
    return lh + (red(n) ? 0 : 1);
}

// Returns the number of broken rules, 0 for a sound tree. Each one is also reported as a test
// failure where it is found.
int check_tree(const rb_tree_t& tree)
{
    int errors = 0;
    if (red(tree.root)) {
        ++errors;
        ADD_FAILURE() << "red root";
    }
    check_subtree(tree.root, nullptr, &errors);
    // Finds the maximum by walking right from the root, independently of the cached pointer. For
    // an empty tree both must be null.
    const rb_tree_node_t* max = tree.root;
    while (max != nullptr && max->right != nullptr) {
        max = max->right;
    }
    if (tree.rightmost != max) {
        ++errors;
        ADD_FAILURE() << "rightmost is not the largest node";
    }
    return errors;
}

void collect(rb_tree_node_t* n, void* arg)
{
    static_cast<std::vector<uint64_t>*>(arg)->push_back(item_of(n)->id);
}

std::vector<uint64_t> in_order(rb_tree_t* tree)
{
    std::vector<uint64_t> ids;
    // EXPECT is needed here because a gtest ASSERT returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_EQ(rb_tree_inorder(tree, &ids, collect), RB_TREE_OK);
    return ids;
}

class Tree : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(rb_tree_new(&tree, cmp_u64), RB_TREE_OK); }

    // Allocates each item separately so that its address survives growth of the vector; the tree's
    // links point into these items.
    item* make(uint64_t id)
    {
        items.push_back(std::make_unique<item>());
        items.back()->id = id;
        return items.back().get();
    }

    int insert(item* it) { return rb_tree_insert(&tree, &it->id, &it->node); }

    rb_tree_t tree{};
    // Owns the records. Removing a node from the tree merely unlinks it, and the memory stays
    // until the fixture ends.
    std::vector<std::unique_ptr<item>> items;
};

TEST_F(Tree, InsertResultsAndRightmost)
{
    struct step {
        uint64_t id;
        int rc;
    };
    // The second 5 is a different record with an equal key and must be refused. In made, index 0
    // is key 5, index 1 is key 3 and index 2 is key 8.
    const step steps[] = {{5, RB_TREE_OK}, {3, RB_TREE_OK}, {8, RB_TREE_OK}, {5, RB_TREE_EXISTS}};
    std::vector<item*> made;
    for (const step& s : steps) {
        made.push_back(make(s.id));
        EXPECT_EQ(insert(made.back()), s.rc) << s.id;
    }
    EXPECT_EQ(in_order(&tree), (std::vector<uint64_t>{3, 5, 8}));
    EXPECT_EQ(tree.rightmost, &made[2]->node);

    // Removing the maximum, 8, must move rightmost back to its predecessor, 5.
    ASSERT_EQ(rb_tree_remove(&tree, &made[2]->node), RB_TREE_OK);
    EXPECT_EQ(tree.rightmost, &made[0]->node);
    EXPECT_EQ(check_tree(tree), 0);

    rb_tree_node_t* found = nullptr;
    uint64_t key = 3;
    EXPECT_EQ(rb_tree_find(&tree, &key, &found), RB_TREE_OK);
    EXPECT_EQ(found, &made[1]->node);
    key = 8;
    EXPECT_EQ(rb_tree_find(&tree, &key, &found), RB_TREE_NOT_FOUND);
    // The earlier hit left found pointing at key 3, so null here shows that a miss clears the
    // output.
    EXPECT_EQ(found, nullptr);
}

TEST_F(Tree, EmptyTree)
{
    int empty = -1;
    EXPECT_EQ(rb_tree_empty(&tree, &empty), RB_TREE_OK);
    EXPECT_EQ(empty, 1);
    // Starts from a non-null pointer that is never dereferenced, so the null check below proves
    // that find wrote to it.
    rb_tree_node_t* found = reinterpret_cast<rb_tree_node_t*>(&empty);
    uint64_t key = 1;
    EXPECT_EQ(rb_tree_find(&tree, &key, &found), RB_TREE_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(tree.rightmost, nullptr);

    item* only = make(1);
    ASSERT_EQ(insert(only), RB_TREE_OK);
    EXPECT_EQ(rb_tree_empty(&tree, &empty), RB_TREE_OK);
    EXPECT_EQ(empty, 0);
    EXPECT_EQ(tree.rightmost, &only->node);
    ASSERT_EQ(rb_tree_remove(&tree, &only->node), RB_TREE_OK);
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(tree.rightmost, nullptr);
}

TEST_F(Tree, BadArguments)
{
    item* it = make(1);
    rb_tree_node_t* out = nullptr;
    int flag = 0;
    // Has no comparator, and both attempts to initialise it below fail, so the later insert into
    // it must be refused as well.
    rb_tree_t no_cmp{};
    const int results[] = {
        rb_tree_new_ex(nullptr, [](void*, const void*, const void*) { return 0; }, nullptr),
        rb_tree_new_ex(&no_cmp, nullptr, nullptr),
        rb_tree_new(nullptr, cmp_u64),
        rb_tree_new(&no_cmp, nullptr),
        rb_tree_destroy(nullptr),
        rb_tree_empty(nullptr, &flag),
        rb_tree_empty(&tree, nullptr),
        rb_tree_find(nullptr, &it->id, &out),
        rb_tree_find(&tree, &it->id, nullptr),
        rb_tree_insert(nullptr, &it->id, &it->node),
        rb_tree_insert(&tree, &it->id, nullptr),
        rb_tree_insert(&no_cmp, &it->id, &it->node),
        rb_tree_find_or_insert(nullptr, &it->id, &it->node, &out),
        rb_tree_find_or_insert(&tree, &it->id, nullptr, &out),
        rb_tree_find_or_insert(&tree, &it->id, &it->node, nullptr),
        rb_tree_remove(nullptr, &it->node),
        rb_tree_remove(&tree, nullptr),
        rb_tree_inorder(nullptr, nullptr, collect),
        rb_tree_inorder(&tree, nullptr, nullptr),
    };
    // The index in the message identifies the failing call, as the braced list is evaluated in
    // order.
    for (size_t i = 0; i < sizeof results / sizeof results[0]; i++) {
        EXPECT_EQ(results[i], RB_TREE_BAD_ARGS) << "call " << i;
    }
    // No refused call may have linked the item.
    EXPECT_EQ(tree.root, nullptr);
}

TEST_F(Tree, FindOrInsert)
{
    item* first = make(42);
    item* second = make(42);
    rb_tree_node_t* out = nullptr;
    EXPECT_EQ(rb_tree_find_or_insert(&tree, &first->id, &first->node, &out), RB_TREE_OK);
    EXPECT_EQ(out, &first->node);
    // A duplicate also returns RB_TREE_OK. The caller learns that its own node was not linked by
    // comparing out with it: here out is the first node.
    EXPECT_EQ(rb_tree_find_or_insert(&tree, &second->id, &second->node, &out), RB_TREE_OK);
    EXPECT_EQ(out, &first->node);
    EXPECT_EQ(in_order(&tree), (std::vector<uint64_t>{42}));
    item* larger = make(50);
    EXPECT_EQ(rb_tree_find_or_insert(&tree, &larger->id, &larger->node, &out), RB_TREE_OK);
    EXPECT_EQ(out, &larger->node);
    EXPECT_EQ(tree.rightmost, &larger->node);
}

TEST_F(Tree, InorderVisitsAscending)
{
    for (uint64_t id : {7, 1, 4}) {
        ASSERT_EQ(insert(make(id)), RB_TREE_OK);
    }
    EXPECT_EQ(in_order(&tree), (std::vector<uint64_t>{1, 4, 7}));
}

// The walk must not touch a node after handing it out: a link drop releases
// every pending message from inside the walk.
TEST(TreeWalk, CallbackMayReleaseNodes)
{
    rb_tree_t tree{};
    ASSERT_EQ(rb_tree_new(&tree, cmp_u64), RB_TREE_OK);
    for (uint64_t id = 0; id < 200; id++) {
        // Allocated with calloc because the callback releases each item with free during the walk.
        auto* it = static_cast<item*>(std::calloc(1, sizeof(item)));
        // 37 and 200 share no factor, so every id from 0 to 199 occurs once in scattered order: 0,
        // 37, 74, 111, 148, 185, 22 and so on.
        it->id = (id * 37) % 200;
        ASSERT_EQ(rb_tree_insert(&tree, &it->id, &it->node), RB_TREE_OK);
    }
    struct walk_state {
        uint64_t expected = 0;
        int wrong = 0;
    } state;
    auto release = [](rb_tree_node_t* n, void* arg) {
        auto* s = static_cast<walk_state*>(arg);
        if (item_of(n)->id != s->expected++) {
            s->wrong++;
        }
        // Overwrites the links before freeing, so a walk that read the node again would follow
        // garbage instead of values that happen to survive.
        std::memset(n, 0xDD, sizeof(item));
        std::free(n);
    };
    ASSERT_EQ(rb_tree_inorder(&tree, &state, release), RB_TREE_OK);
    EXPECT_EQ(state.expected, 200u);
    EXPECT_EQ(state.wrong, 0);
    // Every node is already freed, so destroy has to reset the tree without reading any of them.
    EXPECT_EQ(rb_tree_destroy(&tree), RB_TREE_OK);
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(tree.cmp, nullptr);
}

// Records the depth of every null link, which equals the number of nodes on the path down to it.
void path_lengths(const rb_tree_node_t* n, int depth, int* shortest, int* longest)
{
    if (n == nullptr) {
        *shortest = std::min(*shortest, depth);
        *longest = std::max(*longest, depth);
        return;
    }
    path_lengths(n->left, depth + 1, shortest, longest);
    path_lengths(n->right, depth + 1, shortest, longest);
}

TEST_F(Tree, AscendingInsertionsStayBalanced)
{
    for (uint64_t id = 0; id < 1000; id++) {
        ASSERT_EQ(insert(make(id)), RB_TREE_OK);
        ASSERT_EQ(tree.rightmost, &items.back()->node);
    }
    int shortest = 1 << 30;
    int longest = 0;
    path_lengths(tree.root, 0, &shortest, &longest);
    // Equal black heights and no red node with a red child keep the longest path within twice the
    // shortest. Without rebalancing, ascending keys would form a chain with a shortest path of 1
    // and a longest of 1000.
    EXPECT_LE(longest, 2 * shortest);
    EXPECT_EQ(check_tree(tree), 0);
}

// Compare with std::map under a long random run of inserts, finds and removes.
TEST(TreeModel, MatchesStdMap)
{
    constexpr uint64_t kKeys = 512;
    constexpr int kSteps = 200000;
    rb_tree_t tree{};
    ASSERT_EQ(rb_tree_new(&tree, cmp_u64), RB_TREE_OK);
    // Sized once and never resized, so node addresses stay valid for the whole run.
    std::vector<item> pool(kKeys);
    for (uint64_t k = 0; k < kKeys; k++) {
        pool[k].id = k;
    }
    std::map<uint64_t, item*> model;
    // The fixed seed makes a failing step reproducible.
    std::mt19937_64 rng(20240611);

    for (int step = 0; step < kSteps; step++) {
        uint64_t k = rng() % kKeys;
        // Phases that favour insertion alternate with phases that favour
        // removal, so the tree both fills up and drains.
        unsigned op = static_cast<unsigned>(rng() % 10);
        bool grow = (step / 20000) % 2 == 0;
        // While growing, op 0-4 inserts, 5-6 finds and 7-9 removes. While draining, 0-1 inserts,
        // 2-4 finds and 5-9 removes. The phase flips every 20000 steps.
        unsigned insert_below = grow ? 5u : 2u;
        unsigned find_below = grow ? 7u : 5u;
        rb_tree_node_t* out = nullptr;
        if (op < insert_below) {
            // For a present key this passes the very node that is already linked, so a refused
            // insert must not write to it.
            int rc = rb_tree_insert(&tree, &pool[k].id, &pool[k].node);
            bool present = model.count(k) != 0;
            ASSERT_EQ(rc, present ? RB_TREE_EXISTS : RB_TREE_OK) << "step " << step;
            if (!present) {
                model[k] = &pool[k];
            }
        } else if (op < find_below) {
            int rc = rb_tree_find(&tree, &k, &out);
            auto it = model.find(k);
            ASSERT_EQ(rc, it == model.end() ? RB_TREE_NOT_FOUND : RB_TREE_OK) << "step " << step;
            ASSERT_EQ(out, it == model.end() ? nullptr : &it->second->node) << "step " << step;
        } else {
            auto it = model.find(k);
            // An absent key is skipped, because remove takes a node that is in the tree.
            if (it != model.end()) {
                ASSERT_EQ(rb_tree_remove(&tree, &it->second->node), RB_TREE_OK);
                model.erase(it);
            }
        }
        ASSERT_EQ(tree.rightmost, model.empty() ? nullptr : &model.rbegin()->second->node) << "step " << step;
        // The full walks are too costly for every step, so they run at intervals, while rightmost
        // is checked each time.
        if (step % 997 == 0) {
            ASSERT_EQ(check_tree(tree), 0) << "step " << step;
            std::vector<uint64_t> keys;
            for (const auto& kv : model) {
                keys.push_back(kv.first);
            }
            ASSERT_EQ(in_order(&tree), keys) << "step " << step;
        }
    }
    EXPECT_EQ(check_tree(tree), 0);
}

// rb_tree_new_ex passes its state to the comparator.
TEST(TreeState, ComparatorGetsTheState)
{
    struct state_t {
        int calls = 0;
    } state;
    auto cmp = [](void* s, const void* key, const void* node_key) {
        static_cast<state_t*>(s)->calls++;
        return cmp_u64(key, node_key);
    };
    rb_tree_t tree{};
    ASSERT_EQ(rb_tree_new_ex(&tree, cmp, &state), RB_TREE_OK);
    item a{};
    a.id = 1;
    item b{};
    b.id = 2;
    ASSERT_EQ(rb_tree_insert(&tree, &a.id, &a.node), RB_TREE_OK);
    // The first insert finds an empty tree and has nothing to compare with; the second meets one
    // node and makes exactly one call.
    EXPECT_EQ(state.calls, 0);
    ASSERT_EQ(rb_tree_insert(&tree, &b.id, &b.node), RB_TREE_OK);
    EXPECT_EQ(state.calls, 1);
    EXPECT_EQ(tree.state, &state);
}

} // namespace
