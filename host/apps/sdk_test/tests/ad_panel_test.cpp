// The advertisement panel on the emulated terminal: the synchronous read,
// one thumbnail per advertisement resource with its picture, the ticks of
// the advertised ones, and the list that "Enter" sends.
#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <string>

#include "ad_widget.h"
#include "gui_test_support.h"
#include "panel_road.h"
#include "resource_widget.h"
#include "wym.request.pb.h"
#include "wym.response.pb.h"

namespace {

// The picture is 160 by 90, neither square nor 200 wide, so a label pixmap of 200 by 200 proves
// that the panel scaled it without keeping the aspect ratio.
std::vector<uint8_t> png(QColor colour, const QString& text)
{
    QImage image(160, 90, QImage::Format_RGB32);
    image.fill(colour);
    QPainter p(&image);
    p.setPen(Qt::white);
    p.setFont(QFont("Sans", 20, QFont::Bold));
    p.drawText(image.rect(), Qt::AlignCenter, text);
    // The painter has to let go of the image before the image is saved.
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

emterm::Resource resource(int32_t type, std::vector<uint8_t> data)
{
    emterm::Resource r;
    r.type = type;
    r.data = std::move(data);
    // The id is computed from the stored bytes, so it must be read from r.data: the parameter has
    // been moved from. Equal bytes would give equal ids, which is why the held resources all
    // differ in content.
    r.id = emterm::ResourceStore::id_for(r.data.data(), r.data.size());
    return r;
}

// Made once the application exists: pictures need its fonts.
struct Held {
    // Three resources have type 1, the type that the panel searches for, and one of them is plain
    // text that cannot be decoded as a picture. The background has type 3 and must not show up.
    emterm::Resource adA = resource(1, png(QColor(200, 40, 40), "Ad A"));
    emterm::Resource adB = resource(1, png(QColor(40, 90, 200), "Ad B"));
    emterm::Resource text = resource(1, {'o', 'p', 'e', 'n', ' ', '9', '-', '5'});
    emterm::Resource background = resource(3, png(Qt::darkGreen, "back"));
};

const Held& held()
{
    // A function-local static is built on the first call, which comes from a fixture and so after
    // the application exists; a namespace-level object would be built too early for QFont and
    // QPainter.
    static const Held h;
    return h;
}

emterm::Profile adProfile()
{
    emterm::Profile p;
    // The background stands between the advertisements, so a panel that ignored the type would
    // show it as well.
    p.resources = {held().adA, held().background, held().adB, held().text};
    return p;
}

// Each test gets its own emulated terminal through road, so request counts and the stored
// advertisement list start afresh. The helpers drive the panel as a user would and then look at
// what reached the terminal.
class AdPanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
    }

    // Opens a new panel and waits for its thumbnails and their pictures.
    AdWidget* open(size_t thumbnails = 3)
    {
        // Counted before the panel opens, because a test may open several: on the second open gets
        // is 3 and the wait below ends at 3 + 3 = 6.
        size_t gets = road.requests(WYM_CMD_RESOURCE_GET).size();
        AdWidget* panel = road.openPanel<AdWidget>("Ad");
        EXPECT_NE(panel, nullptr);
        EXPECT_TRUE(spinUntil([&] {
            return static_cast<size_t>(panel->thumbnails()->thumbnails().size()) == thumbnails;
        }));
        EXPECT_TRUE(spinUntil(
            [&] { return road.requests(WYM_CMD_RESOURCE_GET).size() == gets + thumbnails; }));
        EXPECT_TRUE(road.tasks.wait_idle());
        // The condition is never true, so this just runs the event loop for 200 ms; replies that
        // the idle terminal has already sent reach the panel's slots in that time.
        spinUntil([] { return false; }, 200);
        return panel;
    }

    AdImageItemWidget* thumb(AdWidget* panel, const emterm::Resource& r)
    {
        for (AdImageItemWidget* t : panel->thumbnails()->thumbnails()) {
            // A thumbnail's check box is labelled with the resource id, which makes the label the
            // key to find it by. The comparison is exact, and a missing id gives null.
            if (t->checkBox()->text().toStdString() == r.id) {
                return t;
            }
        }
        return nullptr;
    }

    QPushButton* enter(AdWidget* panel)
    {
        for (QPushButton* b : panel->findChildren<QPushButton*>()) {
            if (b->text() == "Enter") {
                return b;
            }
        }
        return nullptr;
    }

    wym::request::advertisement_set set(AdWidget* panel)
    {
        // The count before the click tells this request from earlier ones: with n sent so far,
        // bodies is asked for n + 1 and the last one belongs to this click.
        size_t n = road.requests(WYM_CMD_ADVERTISEMENT_SET).size();
        enter(panel)->click();
        auto bodies =
            road.bodies<wym::request::advertisement_set>(WYM_CMD_ADVERTISEMENT_SET, n + 1);
        EXPECT_TRUE(road.tasks.wait_idle());
        spinUntil([] { return false; }, 100);
        // Without a body an empty message goes back, so the caller's expectations fail instead of
        // back() being called on an empty vector.
        return bodies.empty() ? wym::request::advertisement_set() : bodies.back();
    }

    PanelRoad road{adProfile()};
};

TEST_F(AdPanel, ThumbnailsOfTheAdvertisementsWithTheirPictures)
{
    AdWidget* panel = open();
    EXPECT_EQ(road.requests(WYM_CMD_ADVERTISEMENT_GET).size(), 1u) << "the synchronous read";
    auto search = road.bodies<wym::request::resource_search>(WYM_CMD_RESOURCE_SEARCH, 1);
    ASSERT_EQ(search.size(), 1u);
    EXPECT_EQ(search[0].resource_type(), 1);
    std::vector<std::string> got;
    for (auto& g : road.bodies<wym::request::resource_get>(WYM_CMD_RESOURCE_GET, 3)) {
        got.push_back(g.resource_id());
    }
    // The order in which the pictures are requested is not part of the contract, so both lists are
    // sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> ids = {held().adA.id, held().adB.id, held().text.id};
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(got, ids) << "one get per advertisement, none for the background";

    EXPECT_EQ(panel->thumbnails()->title(), QStringLiteral("Ad"));
    for (const emterm::Resource* r : {&held().adA, &held().adB, &held().text}) {
        AdImageItemWidget* t = thumb(panel, *r);
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(t->checkBox()->isChecked());
        EXPECT_EQ(t->imageLabel()->size(), QSize(200, 200));
        EXPECT_EQ(t->imageLabel()->toolTip().toStdString(), r->id);
        QPixmap shown = t->imageLabel()->pixmap(Qt::ReturnByValue);
        if (r == &held().text) {
            EXPECT_TRUE(shown.isNull()) << "bytes that are no picture leave it empty";
        } else {
            ASSERT_FALSE(shown.isNull());
            EXPECT_EQ(shown.size(), QSize(200, 200)) << "scaled, aspect ratio ignored";
        }
    }
    // The terminal's own times came with the read.
    EXPECT_EQ(formField<QSpinBox>(panel, "ShowTime")->value(), 10);
    // A failed read leaves 20 and 30 in these fields, so it is the 10 in the first one that shows
    // the values came from the terminal.
    EXPECT_EQ(formField<QSpinBox>(panel, "ClickShowTime")->value(), 30);
    panel->resize(600, 900);
    QApplication::processEvents();
    EXPECT_FALSE(tavroSaveScreenshot(panel, "tavro_test_ad_thumbnails").isEmpty());
}

TEST_F(AdPanel, EnterSendsTheTickedIdsAndANewPanelShowsThemTicked)
{
    AdWidget* panel = open();
    thumb(panel, held().adB)->checkBox()->setChecked(true);
    formField<QSpinBox>(panel, "ShowTime")->setValue(25);
    formField<QSpinBox>(panel, "ClickShowTime")->setValue(60);
    wym::request::advertisement_set body = set(panel);
    EXPECT_EQ(body.show_time(), 25);
    EXPECT_EQ(body.click_show_time(), 60);
    ASSERT_EQ(body.resource_id_size(), 1);
    EXPECT_EQ(body.resource_id(0), held().adB.id);

    // The new panel knows nothing of the old one; ticks and times can come back only through the
    // terminal, which stored the list that Enter sent.
    panel = open();
    EXPECT_TRUE(thumb(panel, held().adB)->checkBox()->isChecked());
    EXPECT_FALSE(thumb(panel, held().adA)->checkBox()->isChecked());
    EXPECT_EQ(formField<QSpinBox>(panel, "ShowTime")->value(), 25);
    EXPECT_EQ(formField<QSpinBox>(panel, "ClickShowTime")->value(), 60);

    thumb(panel, held().adA)->checkBox()->setChecked(true);
    // The second list holds both ids: adB was ticked by the read and adA by hand. Enter sends the
    // whole selection, not just the change.
    body = set(panel);
    std::vector<std::string> ids(body.resource_id().begin(), body.resource_id().end());
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> both = {held().adA.id, held().adB.id};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(ids, both);
}

TEST_F(AdPanel, NothingTickedSendsAnEmptyList)
{
    AdWidget* panel = open();
    wym::request::advertisement_set body = set(panel);
    EXPECT_EQ(body.resource_id_size(), 0);
    EXPECT_EQ(body.show_time(), 10);
}

TEST_F(AdPanel, IdsDifferingInCaseAreNotTicked)
{
    // The terminal's list names one id in the other case, the other exactly.
    wym::response::advertisement_get list;
    list.set_show_time(15);
    list.set_click_show_time(40);
    list.set_to(3);
    QString lower = QString::fromStdString(held().adA.id).toLower();
    // Guards the test itself: an id without upper-case letters would survive toLower() unchanged
    // and there would be no case difference to check.
    ASSERT_NE(lower.toStdString(), held().adA.id);
    list.add_resource_id(lower.toStdString());
    list.add_resource_id(held().adB.id);
    emterm::Script answer;
    answer.own_body = true;
    std::string bytes = list.SerializeAsString();
    answer.body.assign(bytes.begin(), bytes.end());
    // The answer has to be scripted before open(), because the panel reads the list while it is
    // being opened. The exact adB id in the same list shows that the answer was used at all.
    road.tasks.script(WYM_CMD_ADVERTISEMENT_GET, answer);

    AdWidget* panel = open();
    EXPECT_TRUE(thumb(panel, held().adB)->checkBox()->isChecked());
    EXPECT_FALSE(thumb(panel, held().adA)->checkBox()->isChecked());
    EXPECT_EQ(formField<QSpinBox>(panel, "ShowTime")->value(), 15);
    EXPECT_EQ(formField<QSpinBox>(panel, "ClickShowTime")->value(), 40);
}

TEST_F(AdPanel, FailedReadKeepsTheDefaults)
{
    emterm::Script refuse;
    refuse.status = emterm::kStatusBadRequest;
    road.tasks.script(WYM_CMD_ADVERTISEMENT_GET, refuse);
    AdWidget* panel = open();
    EXPECT_EQ(formField<QSpinBox>(panel, "ShowTime")->value(), 20);
    EXPECT_EQ(formField<QSpinBox>(panel, "ClickShowTime")->value(), 30);
    auto* show = formField<QSpinBox>(panel, "ShowTime");
    // The limits matter to the other tests too, since QSpinBox clamps what setValue gets: the 25
    // set there lies within 10 to 60 and is sent as it is.
    EXPECT_EQ(show->minimum(), 10);
    EXPECT_EQ(show->maximum(), 60);
}

TEST_F(AdPanel, FailedSearchLeavesTheGroupEmpty)
{
    emterm::Script refuse;
    refuse.malformed = true;
    road.tasks.script(WYM_CMD_RESOURCE_SEARCH, refuse);
    // With 0 expected thumbnails both waits in open() are met at once, so it is the idle wait and
    // the 200 ms of event loop that give a wrong thumbnail time to appear.
    AdWidget* panel = open(0);
    EXPECT_TRUE(panel->thumbnails()->thumbnails().isEmpty());
}

TEST_F(AdPanel, MenuAddOpensTheAddDialog)
{
    AdWidget* panel = open();
    panel->slotShowPopMenu(QPoint());
    // value(0) gives null for an empty list, so a missing menu fails the assertion below rather
    // than indexing out of range.
    QMenu* menu = panel->findChildren<QMenu*>().value(0);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Add"));
    menu->actions()[0]->trigger();
    menu->close();
    ResourceAddDialog* dialog = nullptr;
    // The dialog is searched among the application's top-level widgets, as the panel offers no
    // pointer to it here.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<ResourceAddDialog*>(w)) {
            dialog = d;
        }
    }
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    // Deleted by hand so that no later search through the top-level widgets finds this dialog.
    delete dialog;
}

} // namespace
