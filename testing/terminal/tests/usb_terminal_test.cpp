// The emulated terminal on the virtual bus, driven by raw libusb the way the
// host's link library drives a terminal: link frames packed into 8 KiB bulk
// transfers, read back in 8 KiB transfers and reassembled.
#include "usb_terminal.h"

#include "byte_pattern.h"

#include <gtest/gtest.h>
#include <libusb.h>

namespace {

using emterm::Bytes;

// Each test gets its own bus, terminal and libusb context. One IN transfer stays pending and on_in
// collects what it brings, while the tests call write and read on a single thread. Callbacks run
// only inside libusb's event handling, which pump and the blocking bulk call both enter, so the
// shared members need no lock.
class UsbTerminalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(libusb_init(&ctx_), 0);
        open();
    }
    void TearDown() override
    {
        // The transfer and the handle belong to the context, so they must be gone before
        // libusb_exit.
        close();
        libusb_exit(ctx_);
    }

    void open()
    {
        handle_ = libusb_open_device_with_vid_pid(ctx_, 0x1209, 0x7a01);
        ASSERT_NE(handle_, nullptr);
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
        // One IN transfer always waiting, resubmitted on completion.
        in_ = libusb_alloc_transfer(0);
        in_buf_.assign(8192, 0);
        // The timeout of 0 means the transfer waits for as long as it takes. libusb writes into
        // in_buf_ while it is pending, so the buffer must not be resized until the transfer has
        // ended.
        libusb_fill_bulk_transfer(in_, handle_, 0x81, in_buf_.data(), 8192, &UsbTerminalTest::on_in, this, 0);
        in_status_ = LIBUSB_TRANSFER_COMPLETED;
        in_flight_ = libusb_submit_transfer(in_) == 0;
        ASSERT_TRUE(in_flight_);
    }
    void close()
    {
        // Cancelling is asynchronous: the transfer may be freed only once on_in has seen its end
        // and cleared in_flight_. After a removal it has already ended and there is nothing to
        // cancel.
        if (in_flight_) {
            libusb_cancel_transfer(in_);
            pump([&] { return !in_flight_; });
        }
        libusb_free_transfer(in_);
        libusb_close(handle_);
        handle_ = nullptr;
        // Drops a half-received frame, which would otherwise swallow the first bytes of the next
        // link. got_ and transfers_ are kept.
        reader_.reset();
    }

    static void LIBUSB_CALL on_in(libusb_transfer* t)
    {
        auto* self = static_cast<UsbTerminalTest*>(t->user_data);
        self->in_status_ = t->status;
        // Cancellation, removal and errors end up here. Not resubmitting is what lets close and
        // read see that the transfer is over.
        if (t->status != LIBUSB_TRANSFER_COMPLETED) {
            self->in_flight_ = false;
            return;
        }
        self->transfers_.push_back(static_cast<std::size_t>(t->actual_length));
        // The bytes have to be consumed before the resubmit below, which hands the same buffer
        // back to libusb.
        self->reader_.feed(t->buffer, static_cast<std::size_t>(t->actual_length),
                           [self](emterm::LinkFrame&& f) { self->got_.push_back(std::move(f)); });
        int r = libusb_submit_transfer(t);
        self->in_flight_ = r == 0;
        // A removal can also show up as a failed resubmit. Storing it as a transfer status lets
        // read report both the same way.
        if (r == LIBUSB_ERROR_NO_DEVICE)
            self->in_status_ = LIBUSB_TRANSFER_NO_DEVICE;
    }
    template <typename Pred>
    bool pump(Pred done)
    {
        // At most 200 rounds of up to 50 ms, so about 10 seconds. The predicate is checked before
        // each wait, so a condition already met costs nothing.
        for (int i = 0; i < 200 && !done(); i++) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
        }
        return done();
    }

    // Writes the byte stream in transfers of at most 8192 bytes.
    int write(const Bytes& stream)
    {
        for (std::size_t pos = 0; pos < stream.size(); pos += 8192) {
            int n = 0;
            int len = static_cast<int>(std::min<std::size_t>(8192, stream.size() - pos));
            int r = libusb_bulk_transfer(handle_, 0x01, const_cast<std::uint8_t*>(stream.data() + pos), len, &n,
                                         10000);
            if (r != 0)
                return r;
        }
        return 0;
    }
    // Waits for `frames` frames in all; the IN transfer's end status if it
    // ended first.
    int read(std::size_t frames)
    {
        // The count covers the whole test, as got_ is never cleared: after one earlier frame,
        // waiting for one more is read(2). Enough frames count as success even if the transfer has
        // ended since.
        pump([&] { return got_.size() >= frames || !in_flight_; });
        if (got_.size() >= frames)
            return 0;
        return in_status_ == LIBUSB_TRANSFER_NO_DEVICE ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_TIMEOUT;
    }

    // bus_ must stay above terminal_, which is constructed with a reference to it and destroyed
    // first.
    vusb::Bus bus_;
    emterm::UsbTerminal terminal_{bus_};
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    libusb_transfer* in_ = nullptr;
    Bytes in_buf_;
    bool in_flight_ = false;
    libusb_transfer_status in_status_ = LIBUSB_TRANSFER_COMPLETED;
    emterm::LinkReader reader_;
    std::vector<emterm::LinkFrame> got_;
    std::vector<std::size_t> transfers_;
};

TEST_F(UsbTerminalTest, EchoesFramesOfEverySize)
{
    // All five frames go out as one stream, so frame borders don't line up with the 8192-byte
    // transfers. The size doubles as pattern seed.
    const std::size_t sizes[] = {0, 1, 4095, 4096, 70000};
    Bytes stream;
    for (std::size_t n : sizes)
        emterm::link_encode(pattern(n, static_cast<unsigned>(n)).data(), n, stream);
    ASSERT_EQ(write(stream), 0);
    ASSERT_EQ(read(std::size(sizes)), 0);
    for (std::size_t i = 0; i < std::size(sizes); i++)
        EXPECT_EQ(got_[i].payload, pattern(sizes[i], static_cast<unsigned>(sizes[i]))) << sizes[i];
    EXPECT_EQ(terminal_.engine().counters().frames_in, std::size(sizes));
}

TEST_F(UsbTerminalTest, ScriptedSplitsReachTheHostAsTransfers)
{
    terminal_.engine().split_writes({1, 1});
    ASSERT_EQ(write(emterm::link_frame(pattern(50))), 0);
    ASSERT_EQ(read(1), 0);
    EXPECT_EQ(got_[0].payload, pattern(50));
    // The 50-byte payload travels as 52 bytes: two single-byte writes, then the rest in one.
    EXPECT_EQ(transfers_, (std::vector<std::size_t>{1, 1, 50}));

    // A long reply in device writes of 8192 bytes: each fills one transfer.
    transfers_.clear();
    terminal_.engine().split_writes({8192}, true);
    ASSERT_EQ(write(emterm::link_frame(pattern(20000))), 0);
    ASSERT_EQ(read(2), 0);
    EXPECT_EQ(got_[1].payload, pattern(20000));
    // 20004 bytes in all, 20000 of payload and 4 of framing: 2 * 8192 + 3620.
    EXPECT_EQ(transfers_, (std::vector<std::size_t>{8192, 8192, 3620}));
}

TEST_F(UsbTerminalTest, ScriptedRemovalEndsTheLink)
{
    // The terminal leaves on the second frame without answering it, so read(2) ends through the IN
    // transfer's status and not by running out of time.
    terminal_.engine().remove_after_frames(2);
    Bytes stream = emterm::link_frame(pattern(10));
    Bytes second = emterm::link_frame(pattern(20));
    stream.insert(stream.end(), second.begin(), second.end());
    ASSERT_EQ(write(stream), 0);
    EXPECT_EQ(read(2), LIBUSB_ERROR_NO_DEVICE);
    ASSERT_EQ(got_.size(), 1u);  // the first was answered before the terminal went
    EXPECT_EQ(got_[0].payload, pattern(10));
    EXPECT_FALSE(terminal_.device().stats().present);
    EXPECT_EQ(write(stream), LIBUSB_ERROR_NO_DEVICE);

    // Back with a fresh link.
    close();
    // The terminal must be back on the bus before open, which looks it up by its ids.
    terminal_.arrive();
    open();
    ASSERT_EQ(write(second), 0);
    ASSERT_EQ(read(2), 0);
    EXPECT_EQ(got_[1].payload, pattern(20));
}

TEST_F(UsbTerminalTest, RemovalInTheMiddleOfALongReply)
{
    terminal_.engine().split_writes({8192}, true);
    terminal_.engine().remove_after_bytes(10000);
    ASSERT_EQ(write(emterm::link_frame(pattern(30000))), 0);
    EXPECT_EQ(read(1), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(got_.empty());
    // 8192 + 1808 = 10000: the bytes sent before the removal still arrive, the last of them as a
    // short transfer, but they don't complete a frame.
    EXPECT_EQ(transfers_, (std::vector<std::size_t>{8192, 1808}));
}

}  // namespace
