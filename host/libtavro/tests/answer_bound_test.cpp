// The bound on what an answer can make the SDK allocate: its entries are
// counted on the wire and an answer beyond the cap is refused with -70
// before anything is decoded, for every task that lists items.

#include <gtest/gtest.h>

#include <string>

#include "tavro_answer.h"
#include "task_fixture.h"

namespace {

// n fields of the given number (below 16), each an empty length-delimited
// value.
std::string empties(size_t n, uint8_t field)
{
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(static_cast<char>(field << 3 | 2));
        out.push_back('\0');
    }
    return out;
}

// n resource items (field 4) whose id is empty: four bytes each, the least
// an item takes on the wire.
std::string empty_items(size_t n)
{
    std::string out;
    out.reserve(4 * n);
    for (size_t i = 0; i < n; ++i) {
        out.append("\x22\x02\x0a\x00", 4);
    }
    return out;
}

// A length-delimited field around bytes.
std::string wrapped(uint8_t field, const std::string& bytes)
{
    std::string out(1, static_cast<char>(field << 3 | 2));
    size_t n = bytes.size();
    do {
        uint8_t b = n & 0x7f;
        n >>= 7;
        out.push_back(static_cast<char>(n != 0 ? b | 0x80 : b));
    } while (n != 0);
    return out + bytes;
}

struct EntriesCase {
    const char* name;
    const ProtobufCMessageDescriptor* desc;
    std::string body;
    size_t entries;
};

class AnswerEntries : public ::testing::TestWithParam<EntriesCase> {};

TEST_P(AnswerEntries, CountsWhatTheDecoderAllocatesFor)
{
    const EntriesCase& c = GetParam();
    EXPECT_EQ(tavro_answer_entries(c.desc, bytes_of(c.body), c.body.size(), 1000), c.entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnswerEntries,
    ::testing::Values(
        // Three empty items of a search: one entry each.
        EntriesCase{"search_items", &wym__response__resource_search__descriptor, empties(3, 4), 3},
        // An item with its id is two.
        EntriesCase{"item_with_id", &wym__response__resource_search__descriptor,
                    wrapped(4, wrapped(1, "AB")), 2},
        // The information's list sits in its resource field.
        EntriesCase{"information_list", &wym__response__information__descriptor,
                    wrapped(10, empties(5, 4)), 6},
        // Advertisement ids are repeated strings.
        EntriesCase{"advertisement_ids", &wym__response__advertisement_get__descriptor,
                    empties(4, 2), 4},
        // Numbers cost nothing; fields the schema does not know cost one each.
        EntriesCase{"numbers_and_unknown", &wym__response__status__descriptor,
                    std::string("\x08\x01\x10\x02\xf8\x01\x05", 7) + empties(2, 15), 3},
        // Counting stops at the cap.
        EntriesCase{"stops_at_the_cap", &wym__response__resource_search__descriptor,
                    empties(5000, 4), 1001},
        // Bytes that cannot be walked end the count; the decoder refuses them.
        EntriesCase{"cut_short", &wym__response__resource_search__descriptor,
                    empties(2, 4) + std::string("\x22\x05", 2), 2}),
    [](const ::testing::TestParamInfo<EntriesCase>& tp) { return tp.param.name; });

// One task whose answer lists items: its code, the answer body of n empty
// items, the entries of the answer beside its items and of each item, and
// how many nodes or ids the record got.
struct BoundCase {
    const char* name;
    uint32_t code;
    std::string (*body)(size_t n);
    size_t base;
    size_t per_item;
    size_t (*listed)(void* record);
};

size_t nodes(const tavro_resource_item_t* node)
{
    size_t n = 0;
    for (; node != nullptr; node = node->next) {
        ++n;
    }
    return n;
}

// The required fields of an information answer and of its resource list,
// and of an advertisement list around its ids.
std::string information_of(size_t n)
{
    const std::string head("\x08\x00\x12\x00\x1a\x00\x22\x00\x28\x00", 10);
    const std::string list_head("\x0a\x00\x10\x00\x18\x00", 6);
    return head + wrapped(10, list_head + empty_items(n));
}

std::string advertisements_of(size_t n)
{
    return std::string("\x08\x00", 2) + empties(n, 2) + std::string("\x18\x00\x20\x00", 4);
}

const BoundCase kBoundCases[] = {
    {"resource_search", WYM_CMD_RESOURCE_SEARCH, empty_items, 0, 2,
     [](void* r) { return nodes(static_cast<tavro_resource_param_t*>(r)->result_list); }},
    {"information", WYM_CMD_INFORMATION, information_of, 5, 2,
     [](void* r) { return nodes(static_cast<tavro_device_info_t*>(r)->resource_list); }},
    {"advertisement_get", WYM_CMD_ADVERTISEMENT, advertisements_of, 0, 1,
     [](void* r) {
         return static_cast<size_t>(static_cast<tavro_advertisement_param_t*>(r)->count);
     }},
};

class AnswerBound : public TaskFixture, public ::testing::WithParamInterface<BoundCase> {
  protected:
    // The most items an answer may carry.
    size_t fitting() const
    {
        return (TAVRO_ANSWER_MAX_ENTRIES - GetParam().base) / GetParam().per_item;
    }
};

TEST_P(AnswerBound, ListUpToTheCapIsTaken)
{
    const BoundCase& c = GetParam();
    answer_raw(0, c.body(fitting()));
    void* rec = create(c.code);
    EXPECT_EQ(tavro_device_request(&dev, c.code, rec, 5), 0);
    EXPECT_EQ(c.listed(rec), fitting());
}

TEST_P(AnswerBound, SynchronousAnswerBeyondTheCapIsRefused)
{
    const BoundCase& c = GetParam();
    std::string body = c.body(fitting() + 1);
    answer_raw(0, body);
    void* rec = create(c.code);
    EXPECT_EQ(tavro_device_request(&dev, c.code, rec, 5), TAVRO_ERR_DECODE);
    EXPECT_EQ(c.listed(rec), 0u);
    EXPECT_TRUE(log.has_text("answer of " + std::to_string(body.size()) +
                             " bytes holds more than 16384 entries\n"));
}

TEST_P(AnswerBound, AsynchronousAnswerBeyondTheCapIsRefused)
{
    const BoundCase& c = GetParam();
    // Two mebibytes of empty items, as a terminal could send.
    answer_raw(0, c.body((2u << 20) / (2 * c.per_item) - 8), Answer::Thread);
    void* rec = create(c.code);
    Finished done;
    report_to(static_cast<tavro_msg_base_t*>(rec), &done);
    EXPECT_EQ(tavro_device_request(&dev, c.code, rec, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_ERR_DECODE);
    EXPECT_EQ(c.listed(rec), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tasks, AnswerBound, ::testing::ValuesIn(kBoundCases),
                         [](const ::testing::TestParamInfo<BoundCase>& tp) {
                             return tp.param.name;
                         });

} // namespace
