// Advertisement get and set; resource search, add, delete and get.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "task_fixture.h"

namespace {

// Checks the advertisement and resource calls: which command and fields go out, and how the answer
// becomes an id array or a linked list of items in the record. Each test creates a record, sets
// the answer, launches, and decodes the request that was sent. The general entry points choose the
// command from a field of the record, set for advertisements and sub_type for resources, and the
// specific ones can be called directly. This helper removes const so that literals fit the byte
// fields; they must not be written to.
uint8_t* u8(const char* s)
{
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s));
}

// ---- Advertisements ----

class AdvertisementTask : public TaskFixture {
protected:
    // One record serves both directions. It is created under the general advertisement command,
    // while the requests leave under the separate get and set commands.
    tavro_advertisement_param_t* new_ad()
    {
        return static_cast<tavro_advertisement_param_t*>(create(WYM_CMD_ADVERTISEMENT));
    }

    // protobuf-c takes a repeated string as a count and an array of pointers, so the vector is
    // lent to rsp without copying. Both die on return, which means answer must take the content
    // during the call. An empty vector gives a count of 0, and its pointer is then not read.
    void answer_ids(std::vector<const char*> ids, Answer how = Answer::Inline)
    {
        Wym__Response__AdvertisementGet rsp = WYM__RESPONSE__ADVERTISEMENT_GET__INIT;
        rsp.show_time = 15;
        rsp.n_resource_id = ids.size();
        rsp.resource_id = const_cast<char**>(ids.data());
        rsp.click_show_time = 30;
        rsp.to = 9;
        answer(0, &rsp.base, how);
    }
};

// set is left untouched, and the general entry point then takes the get path. The second half
// calls the get function directly on the same record, so the earlier list is still there when the
// empty answer arrives.
TEST_F(AdvertisementTask, GetSendsFromZeroAndTheKeyAndCopiesTheList)
{
    hold("K-A", {});
    tavro_advertisement_param_t* p = new_ad();
    answer_ids({"AD-1", "AD-2"});
    ASSERT_EQ(tavro_device_advertisement(&dev, p, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__AdvertisementGet>(
        &wym__request__advertisement_get__descriptor, WYM_CMD_ADVERTISEMENT_GET);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->from, 0);
    EXPECT_STREQ(req->resource_key, "K-A");
    EXPECT_EQ(p->show_time, 15);
    EXPECT_EQ(p->click_show_time, 30);
    ASSERT_EQ(p->count, 2u);
    ASSERT_NE(p->resource_ids, nullptr);
    EXPECT_STREQ(p->resource_ids[0], "AD-1");
    EXPECT_STREQ(p->resource_ids[1], "AD-2");

    // No ids: the count is 0 and the old array stays.
    char** before = p->resource_ids;
    answer_ids({});
    ASSERT_EQ(tavro_device_advertisement_get(&dev, p, 5), TAVRO_OK);
    EXPECT_EQ(p->count, 0u);
    // resource_ids stays non-null after an empty answer, so a reader of the record has to go by
    // count and not by the pointer.
    EXPECT_EQ(p->resource_ids, before);
}

// The test does not set async itself; report_to is enough to make the launch asynchronous. The
// list may be read only after wait has returned, since another thread fills it.
TEST_F(AdvertisementTask, AsynchronousGetFillsTheListOnTheDeliveryThread)
{
    tavro_advertisement_param_t* p = new_ad();
    Finished done;
    report_to(&p->base, &done);
    answer_ids({"AD-9"}, Answer::Thread);
    EXPECT_EQ(tavro_device_advertisement_get(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    ASSERT_EQ(p->count, 1u);
    EXPECT_STREQ(p->resource_ids[0], "AD-9");
}

// The array holds three ids but count says 2, so C must stay behind. The record is given no value
// for to; the 3 in the request comes from the launch.
TEST_F(AdvertisementTask, SetSendsTheFirstCountIdsAndToThree)
{
    hold("K-A", {});
    tavro_advertisement_param_t* p = new_ad();
    const char* ids[3] = {"A", "B", "C"};
    p->set = 1;
    p->show_time = 5;
    p->click_show_time = 8;
    p->count = 2;
    p->resource_ids = const_cast<char**>(ids);
    answer(0);
    ASSERT_EQ(tavro_device_advertisement(&dev, p, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__AdvertisementSet>(
        &wym__request__advertisement_set__descriptor, WYM_CMD_ADVERTISEMENT_SET);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->show_time, 5);
    EXPECT_EQ(req->click_show_time, 8);
    EXPECT_EQ(req->to, 3);
    ASSERT_EQ(req->n_resource_id, 2u);
    EXPECT_STREQ(req->resource_id[0], "A");
    EXPECT_STREQ(req->resource_id[1], "B");
}

// Setting returns nothing but a status, so no receiver is needed; the log line with 0 shows that
// the request was handed over. The record has no ids at all, so an empty list may be sent as well.
TEST_F(AdvertisementTask, SetAsynchronousWithoutFinishCbIsAcceptedAndLogged)
{
    tavro_advertisement_param_t* p = new_ad();
    p->set = 1;
    p->base.async = 1;
    answer(0);
    EXPECT_EQ(tavro_device_advertisement_set(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    EXPECT_TRUE(log.has_text("__tavro_async_request_ -->>0\n"));
    EXPECT_EQ(sent.size(), 1u);

    // The same record switched back to synchronous returns the status itself, -6, instead of the
    // accepted code.
    p->base.async = 0;
    answer(-6);
    EXPECT_EQ(tavro_device_advertisement_set(&dev, p, 5), -6);
    EXPECT_TRUE(log.has_text("__tavro_sync_request_ -->>-6\n"));
}

// First a count of 1 without an array, then an array with a count of 0x80000000, one more than
// INT32_MAX. The second must be refused before the ids are walked, because the array has a single
// entry.
TEST_F(AdvertisementTask, SetRefusesACountItCannotSend)
{
    tavro_advertisement_param_t* p = new_ad();
    const char* ids[1] = {"A"};
    p->set = 1;
    p->count = 1;
    EXPECT_EQ(tavro_device_advertisement_set(&dev, p, 5), TAVRO_ERR_ARG) << "no ids";
    p->resource_ids = const_cast<char**>(ids);
    p->count = 0x80000000ull;
    EXPECT_EQ(tavro_device_advertisement_set(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(sent.empty());
}

// ---- Resources ----

class ResourceTask : public TaskFixture {
protected:
    // The code says which command the record is created for. Most calls here match it to the
    // function under test, while ResourceSubType makes them differ on purpose.
    tavro_resource_param_t* new_resource(uint32_t code = WYM_CMD_RESOURCE_SEARCH)
    {
        return static_cast<tavro_resource_param_t*>(create(code));
    }

    // Copies the ids in list order, so a test can compare the whole list, its length and its order
    // in one step. A null head gives an empty vector.
    static std::vector<std::string> ids_of(const tavro_resource_item_t* node)
    {
        std::vector<std::string> out;
        for (; node != nullptr; node = node->next) {
            out.push_back(node->resource_id);
        }
        return out;
    }

    // Builds two items whose values differ by position: S1 has flags 0 and size 1000, S2 has flags
    // 1 and size 2000. A launch that mixed up the nodes would show. The items are set up by the
    // init function because they are array elements, and the message takes an array of pointers to
    // them, hence ptrs.
    void answer_search(Answer how = Answer::Inline)
    {
        Wym__Response__ResourceItem items[2];
        Wym__Response__ResourceItem* ptrs[2] = {&items[0], &items[1]};
        const char* ids[2] = {"S1", "S2"};
        for (int i = 0; i < 2; i++) {
            wym__response__resource_item__init(&items[i]);
            items[i].resource_id = const_cast<char*>(ids[i]);
            items[i].has_type = 1;
            items[i].type = 5;
            items[i].has_flags = 1;
            items[i].flags = i;
            items[i].has_size = 1;
            items[i].size = 1000u * static_cast<uint32_t>(i + 1);
        }
        Wym__Response__ResourceSearch rsp = WYM__RESPONSE__RESOURCE_SEARCH__INIT;
        rsp.n_items = 2;
        rsp.items = ptrs;
        answer(0, &rsp.base, how);
    }
};

// A resource_type of 0 is still marked present, so the receiver can tell a filter of zero from no
// filter. The second node is the one checked in detail, because its flags and size differ from
// zero and from the first.
TEST_F(ResourceTask, SearchSendsTheFilterEvenZeroAndListsTheItems)
{
    hold("K-R", {});
    tavro_resource_param_t* p = new_resource();
    p->resource_type = 0;
    answer_search();
    ASSERT_EQ(tavro_device_resource_search(&dev, p, 5), TAVRO_OK);
    auto* req = only_sent<Wym__Request__ResourceSearch>(
        &wym__request__resource_search__descriptor, WYM_CMD_RESOURCE_SEARCH);
    ASSERT_NE(req, nullptr);
    EXPECT_TRUE(req->has_resource_type);
    EXPECT_EQ(req->resource_type, 0);
    EXPECT_STREQ(req->resource_key, "K-R");
    EXPECT_EQ(ids_of(p->result_list), (std::vector<std::string>{"S1", "S2"}));
    const tavro_resource_item_t* second = p->result_list->next;
    EXPECT_EQ(second->type, 5);
    EXPECT_EQ(second->flags, 1);
    EXPECT_EQ(second->size, 2000u);
    // A search answer describes the items without their content, so data stays null; get is the
    // call that brings it.
    EXPECT_EQ(second->data, nullptr);
}

// The list needs somewhere to be reported, so without finish_cb the search is refused and nothing
// is sent. With a receiver attached, the same record is accepted.
TEST_F(ResourceTask, AsynchronousSearchNeedsFinishCb)
{
    tavro_resource_param_t* p = new_resource();
    p->base.async = 1;
    EXPECT_EQ(tavro_device_resource_search(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("finish_cb is null"));
    EXPECT_TRUE(sent.empty());

    Finished done;
    report_to(&p->base, &done);
    answer_search(Answer::Thread);
    EXPECT_EQ(tavro_device_resource_search(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    EXPECT_EQ(ids_of(p->result_list), (std::vector<std::string>{"S1", "S2"}));
}

// Follows the flags through the exchange: the record has 1, the request carries 0, the answer says
// 2 and the node ends up with 2. The request still names the key held before the call, K-R,
// although the answer brings a new list under K-2.
TEST_F(ResourceTask, AddSendsTypeDataKeyAndFlagsZeroAndReturnsOneNode)
{
    hold("K-R", {});
    tavro_resource_param_t* p = new_resource(WYM_CMD_RESOURCE_ADD);
    p->resource_type = WYM_RESOURCE_AD;
    p->data = u8("file");
    p->size = 4;
    p->flags = 1;
    Wym__Response__ResourceAdd rsp = WYM__RESPONSE__RESOURCE_ADD__INIT;
    rsp.resource_id = const_cast<char*>("NEW-ID");
    rsp.has_type = 1;
    rsp.type = WYM_RESOURCE_AD;
    rsp.has_flags = 1;
    rsp.flags = 2;
    rsp.has_size = 1;
    rsp.size = 4;
    std::string list = packed_resource_list("K-2", {{"NEW-ID", WYM_RESOURCE_AD}});
    // The answer embeds a whole resource list as a nested message, so the packed list is decoded
    // here to get one that can be attached to rsp.
    rsp.resource = wym__response__device_resource__unpack(nullptr, list.size(), bytes_of(list));
    answer(0, &rsp.base);
    // The nested list can be freed before the launch because answer has already taken the content
    // of rsp.
    wym__response__device_resource__free_unpacked(rsp.resource, nullptr);
    ASSERT_EQ(tavro_device_resource_add(&dev, p, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__ResourceAdd>(&wym__request__resource_add__descriptor,
                                                     WYM_CMD_RESOURCE_ADD);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->resource_type, WYM_RESOURCE_AD);
    EXPECT_TRUE(req->has_flags);
    EXPECT_EQ(req->flags, 0) << "the record's flags are not sent";
    EXPECT_EQ(req->remark, nullptr);
    EXPECT_EQ(as_string(req->data), "file");
    EXPECT_STREQ(req->resource_key, "K-R");

    ASSERT_NE(p->result_list, nullptr);
    EXPECT_STREQ(p->result_list->resource_id, "NEW-ID");
    EXPECT_EQ(p->result_list->type, WYM_RESOURCE_AD);
    EXPECT_EQ(p->result_list->flags, 2);
    EXPECT_EQ(p->result_list->size, 4u);
    EXPECT_EQ(p->result_list->next, nullptr);
    // NEW-ID was not held at the start, so finding it now means the launch stored the list that
    // came with the answer.
    EXPECT_EQ(tavro_resource_exists(&device->head, WYM_RESOURCE_AD, "NEW-ID"), TAVRO_OK)
        << "the answer's list renewed the cache";
}

// The file is 2097153 bytes, one more than two mebibytes, and must leave whole in a single
// request. The queued -7 ends the call without a result list, which does not matter because the
// test is about the request.
TEST_F(ResourceTask, AddOfMoreThanTwoMebibytesGoesOut)
{
    std::string file(2 * 1024 * 1024 + 1, 'x');
    tavro_resource_param_t* p = new_resource(WYM_CMD_RESOURCE_ADD);
    p->resource_type = WYM_RESOURCE_SIGN_BACKGROUND;
    p->data = reinterpret_cast<uint8_t*>(&file[0]);
    p->size = static_cast<uint32_t>(file.size());
    answer(-7);
    EXPECT_EQ(tavro_device_resource_add(&dev, p, 5), -7);
    auto* req = only_sent<Wym__Request__ResourceAdd>(&wym__request__resource_add__descriptor,
                                                     WYM_CMD_RESOURCE_ADD);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->data.len, file.size());
}

// 0x80000000 is one more than INT32_MAX. The buffer holds just one character, so the refusal has
// to come before the data is read. The second call reverses the fault: a possible size with no
// data behind it.
TEST_F(ResourceTask, AddRefusesASizeItCannotSend)
{
    tavro_resource_param_t* p = new_resource(WYM_CMD_RESOURCE_ADD);
    p->data = u8("x");
    p->size = 0x80000000u;
    EXPECT_EQ(tavro_device_resource_add(&dev, p, 5), TAVRO_ERR_ARG);
    p->data = nullptr;
    p->size = 1;
    EXPECT_EQ(tavro_device_resource_add(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(sent.empty());
}

// A null id and an empty id are told apart by the status, TAVRO_ERR_NULL against TAVRO_ERR_ARG.
// Neither reaches the wire, which the check of sent makes sure of before the good id is tried.
TEST_F(ResourceTask, DeleteSendsTheIdAndRefusesAMissingOne)
{
    tavro_resource_param_t* p = new_resource(WYM_CMD_RESOURCE_DEL);
    EXPECT_EQ(tavro_device_resource_del(&dev, p, 5), TAVRO_ERR_NULL);
    p->resource_id = const_cast<char*>("");
    EXPECT_EQ(tavro_device_resource_del(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(sent.empty());

    p->resource_id = const_cast<char*>("DEL-1");
    answer(0);
    ASSERT_EQ(tavro_device_resource_del(&dev, p, 5), TAVRO_OK);
    auto* req = only_sent<Wym__Request__ResourceDel>(&wym__request__resource_del__descriptor,
                                                     WYM_CMD_RESOURCE_DEL);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->resource_id, "DEL-1");

    // Deleting returns only a status, so the asynchronous form works without a receiver, as it
    // does for setting advertisements.
    p->base.async = 1;
    answer(0);
    EXPECT_EQ(tavro_device_resource_del(&dev, p, 5), TAVRO_ASYNC_ACCEPTED)
        << "accepted without finish_cb";
}

// The answer sets no flags, and the node then reads 0. The content is copied into storage that
// belongs to the record, so the test frees neither the node nor its data.
TEST_F(ResourceTask, GetReturnsOneNodeWhoseDataLivesWithTheRecord)
{
    hold("K-R", {});
    tavro_resource_param_t* p = new_resource(WYM_CMD_RESOURCE_GET);
    p->resource_id = const_cast<char*>("GET-1");
    p->resource_type = WYM_RESOURCE_MESSAGE_READER;
    Wym__Response__ResourceGet rsp = WYM__RESPONSE__RESOURCE_GET__INIT;
    rsp.resource_id = const_cast<char*>("GET-1");
    rsp.has_type = 1;
    rsp.type = WYM_RESOURCE_MESSAGE_READER;
    rsp.has_data = 1;
    std::string content(5000, 'c');
    rsp.data.data = reinterpret_cast<uint8_t*>(&content[0]);
    rsp.data.len = content.size();
    answer(0, &rsp.base);
    ASSERT_EQ(tavro_device_resource_get(&dev, p, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__ResourceGet>(&wym__request__resource_get__descriptor,
                                                     WYM_CMD_RESOURCE_GET);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->resource_id, "GET-1");
    EXPECT_TRUE(req->has_type);
    EXPECT_EQ(req->type, WYM_RESOURCE_MESSAGE_READER);

    const tavro_resource_item_t* node = p->result_list;
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->resource_id, "GET-1");
    EXPECT_EQ(node->type, WYM_RESOURCE_MESSAGE_READER);
    EXPECT_EQ(node->flags, 0);
    // The answer gives no size of its own here; the 5000 in the node comes from the length of the
    // data.
    ASSERT_EQ(node->size, content.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(node->data), node->size), content);
    EXPECT_EQ(node->next, nullptr);
}

// Pairs the command a record was created for with the sub_type put into it and the command
// expected on the wire. In each accepted case the first and the last differ, so a pass proves that
// sub_type decides.
struct SubTypeCase {
    const char* name;
    uint32_t created_for;
    int sub_type;
    uint32_t cmd; // 0: refused
};

class ResourceSubType : public ResourceTask, public ::testing::WithParamInterface<SubTypeCase> {};

TEST_P(ResourceSubType, TavroDeviceResourceGoesBySubType)
{
    const SubTypeCase& c = GetParam();
    tavro_resource_param_t* p = new_resource(c.created_for);
    p->sub_type = c.sub_type;
    // Delete refuses a missing id, so one is set for each case and the record does not fail for
    // that reason.
    p->resource_id = const_cast<char*>("ID");
    p->base.async = 1; // the status alone is enough to see where it went
    Finished done;
    // The callback is attached by hand and done is read below without waiting. That works because
    // the answer is delivered inline, so finish_cb has run before the launch returns.
    p->base.finish_cb = Finished::on_finish;
    p->base.user_data[0] = &done;
    answer(-1);
    int ret = tavro_device_resource(&dev, p, 5);
    // A refused sub_type returns before the queued answer is used. The number in the log must be
    // the one from the record.
    if (c.cmd == 0) {
        EXPECT_EQ(ret, TAVRO_ERR_ARG);
        EXPECT_TRUE(log.has_text("unknown type [" + std::to_string(c.sub_type) + "]\n"));
        EXPECT_TRUE(sent.empty());
        return;
    }
    EXPECT_EQ(ret, TAVRO_ASYNC_ACCEPTED);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, c.cmd);
    EXPECT_EQ(done.status, -1);
}

// Besides a plainly unknown 9, the value 0 is refused too: a record whose sub_type was never set
// does not fall back to a search.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceSubType,
    ::testing::Values(
        SubTypeCase{"Search", WYM_CMD_RESOURCE_GET, 1, WYM_CMD_RESOURCE_SEARCH},
        SubTypeCase{"Get", WYM_CMD_RESOURCE_SEARCH, 2, WYM_CMD_RESOURCE_GET},
        SubTypeCase{"Add", WYM_CMD_RESOURCE_SEARCH, 3, WYM_CMD_RESOURCE_ADD},
        SubTypeCase{"DeleteFromASearchRecord", WYM_CMD_RESOURCE_SEARCH, 4, WYM_CMD_RESOURCE_DEL},
        SubTypeCase{"Unknown", WYM_CMD_RESOURCE_SEARCH, 9, 0},
        SubTypeCase{"Zero", WYM_CMD_RESOURCE_SEARCH, 0, 0}),
    [](const ::testing::TestParamInfo<SubTypeCase>& p) { return p.param.name; });

// The queued -37 is the number of TAVRO_ERR_NO_RESOURCE. No node is built for a failing status, so
// the list stays null.
TEST_F(ResourceTask, TerminalStatusLeavesTheResultList)
{
    tavro_resource_param_t* p = new_resource(WYM_CMD_RESOURCE_GET);
    p->resource_id = const_cast<char*>("X");
    answer(-37);
    EXPECT_EQ(tavro_device_resource_get(&dev, p, 5), TAVRO_ERR_NO_RESOURCE);
    EXPECT_EQ(p->result_list, nullptr);
}

} // namespace
