// The resource panel and its add dialog on the emulated terminal: searches
// by type, the table they leave, deletion after the confirmation, and
// uploads with their size bound.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include <map>
#include <set>
#include <string>

#include "gui_test_support.h"
#include "panel_road.h"
#include "resource_widget.h"
#include "window_answer.h"
#include "wym.request.pb.h"

namespace {

// What the emulated terminal holds at the start: two resources of type 1 and one each of types 3,
// 6, 9 and 10. Tests call this again to work out expected rows, so it must give the same list
// every time. The order counts too: OnlyAConfirmedDeleteRemovesARow takes index 1 as a resource
// that is not of type 1.
emterm::Profile storeProfile()
{
    emterm::Profile p;
    p.resources = {heldResource(1, "first advertisement"),  heldResource(3, "background", 1),
                   heldResource(1, "second advertisement"), heldResource(6, "evaluation style"),
                   heldResource(9, "input data"),           heldResource(10, "input background")};
    return p;
}

// One table line as the texts the user sees, in column order. Comparing texts and not numbers
// means the formatting of size and flags is checked as well.
struct Row {
    QString id, type, size, flags;
    bool operator==(const Row& o) const
    {
        return id == o.id && type == o.type && size == o.size && flags == o.flags;
    }
};

// GoogleTest finds this through the namespace of Row and prints readable lines when two lists of
// rows differ.
std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << r.id.toStdString() << "|" << r.type.toStdString() << "|" << r.size.toStdString()
              << "|" << r.flags.toStdString();
}

class ResourcePanel : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.open());
        panel = road.openPanel<ResourceWidget>("Resurce");
        ASSERT_NE(panel, nullptr);
    }

    // Takes the position in the filter box, not a type number; FilterEntriesAndTable shows that
    // the two agree from 0 to 8. It returns after the request has reached the terminal and the
    // reply has had time to reach the table, whether or not that reply was usable.
    void search(int filterIndex)
    {
        // Counted before the click so that earlier searches of the same test do not satisfy the
        // check: after two searches this is 2, and a third body is required.
        size_t before = road.requests(WYM_CMD_RESOURCE_SEARCH).size();
        panel->typeFilter()->setCurrentIndex(filterIndex);
        button("Search")->click();
        ASSERT_EQ(
            road.bodies<wym::request::resource_search>(WYM_CMD_RESOURCE_SEARCH, before + 1).size(),
            before + 1);
        ASSERT_TRUE(road.tasks.wait_idle());
        // The condition is never true, so this simply runs the event loop for 100 ms. An idle
        // terminal has answered, but the panel still needs the loop to take the reply in.
        spinUntil([] { return false; }, 100);
    }

    QPushButton* button(const QString& text)
    {
        for (QPushButton* b : panel->findChildren<QPushButton*>()) {
            if (b->text() == text) {
                return b;
            }
        }
        return nullptr;
    }

    // Reads the table in its displayed order, so the current sorting is part of what callers
    // compare.
    std::vector<Row> rows()
    {
        std::vector<Row> out;
        QTableWidget* t = panel->table();
        for (int r = 0; r < t->rowCount(); ++r) {
            out.push_back({t->item(r, 0)->text(), t->item(r, 1)->text(), t->item(r, 2)->text(),
                           t->item(r, 3)->text()});
            // Every cell of a row carries the row's id.
            for (int c = 0; c < 4; ++c) {
                EXPECT_EQ(t->item(r, c)->data(Qt::UserRole).toString(), t->item(r, 0)->text());
            }
        }
        return out;
    }

    // Opens the table's menu and returns it.
    QMenu* menu()
    {
        // The point is the same for every call; a test picks the row by setting the current cell
        // beforehand.
        panel->slotTablePopMenu(QPoint());
        QList<QMenu*> menus = panel->findChildren<QMenu*>();
        // A menu opened earlier may still be a child of the panel, so the last one found is taken
        // as the one just opened.
        return menus.isEmpty() ? nullptr : menus.last();
    }

    // Matches the whole text, so a separator, whose text is empty, is passed over. Gives null when
    // nothing matches.
    QAction* action(QMenu* m, const QString& text)
    {
        for (QAction* a : m->actions()) {
            if (a->text() == text) {
                return a;
            }
        }
        return nullptr;
    }

    // GoogleTest builds a new fixture for each test, so a deletion or upload in one test does not
    // change what the next one finds.
    PanelRoad road{storeProfile()};
    ResourceWidget* panel = nullptr;
};

// The row the table should show for a held resource. The type text comes from
// tavro_resource_type_name itself, so the names proper are pinned in KnownAndUnknownNumbers and
// not by tests that compare with this.
Row rowOf(const emterm::Resource& r)
{
    return {QString::fromStdString(r.id), tavro_resource_type_name(r.type),
            QString::number(r.data.size()), QString::number(r.flags)};
}

TEST_F(ResourcePanel, FilterEntriesAndTable)
{
    QStringList filter;
    for (int i = 0; i < panel->typeFilter()->count(); ++i) {
        // Label and number are joined, so one comparison covers the order, the texts and the type
        // each entry searches for.
        filter << QString("%1=%2")
                      .arg(panel->typeFilter()->itemText(i))
                      .arg(panel->typeFilter()->itemData(i).toInt());
    }
    // Type 4 reads MessageData here but MessageReader in tavro_resource_type_name and in the add
    // dialog; each spelling is pinned by its own test.
    EXPECT_EQ(filter, (QStringList{"All=0", "AD=1", "SignReader=2", "SignBackup=3", "MessageData=4",
                                   "MessageBackup=5", "Evaluat=6", "UserAd=7", "UserHead=8"}));
    QTableWidget* t = panel->table();
    EXPECT_EQ(t->columnCount(), 4);
    QStringList headers;
    for (int c = 0; c < 4; ++c) {
        headers << t->horizontalHeaderItem(c)->text();
    }
    EXPECT_EQ(headers, (QStringList{"ID", "type", "Size", "flags"}));
    EXPECT_EQ(t->rowCount(), 0) << "no search of its own";
    EXPECT_EQ(t->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(t->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(t->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_TRUE(t->isSortingEnabled());
    // Column 0 is the id, and descending order is what the expected lists in
    // SearchByEachFilterFillsRowsOfTheirOwnNodes are sorted by.
    EXPECT_EQ(t->horizontalHeader()->sortIndicatorSection(), 0);
    EXPECT_EQ(t->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_TRUE(t->alternatingRowColors());
}

TEST(ResourceTypeNames, KnownAndUnknownNumbers)
{
    EXPECT_EQ(tavro_resource_type_name(4), QStringLiteral("MessageReader"));
    EXPECT_EQ(tavro_resource_type_name(6), QStringLiteral("Evaluat"));
    EXPECT_EQ(tavro_resource_type_name(8), QStringLiteral("UserHead"));
    // 0 stands for All in the filter but is no type of its own, so it falls to the unknown form
    // like 9, the first number past the named ones.
    EXPECT_EQ(tavro_resource_type_name(0), QStringLiteral("unknown(0)"));
    EXPECT_EQ(tavro_resource_type_name(9), QStringLiteral("unknown(9)"));
    EXPECT_EQ(tavro_resource_type_name(10), QStringLiteral("unknown(10)"));
    EXPECT_EQ(tavro_resource_type_name(-3), QStringLiteral("unknown(-3)"));
}

TEST_F(ResourcePanel, SearchByEachFilterFillsRowsOfTheirOwnNodes)
{
    const std::vector<emterm::Resource> held = storeProfile().resources;
    for (int index = 0; index < panel->typeFilter()->count(); ++index) {
        int type = panel->typeFilter()->itemData(index).toInt();
        search(index);
        // The list holds the bodies of all searches so far, so the last one belongs to the search
        // just made.
        auto bodies = road.bodies<wym::request::resource_search>(WYM_CMD_RESOURCE_SEARCH, 1);
        EXPECT_EQ(bodies.back().resource_type(), type);

        std::vector<Row> expected;
        for (const emterm::Resource& r : held) {
            // With type 0 all six resources are expected, with type 1 two, and with type 2 none.
            // Going from two rows to none also shows that a new result replaces the old rows and
            // does not add to them.
            if (type == 0 || r.type == type) {
                expected.push_back(rowOf(r));
            }
        }
        std::sort(expected.begin(), expected.end(),
                  [](const Row& a, const Row& b) { return a.id > b.id; });
        EXPECT_EQ(rows(), expected) << "filter " << type;
        if (type == 0) {
            EXPECT_FALSE(
                tavroSaveScreenshot(panel, "tavro_test_resource_table_after_search").isEmpty());
        }
    }
}

TEST_F(ResourcePanel, UnknownTypesShowTheirNumber)
{
    // Types 9 and 10 have no filter entry of their own, so only a search for All can bring them
    // up.
    search(0);
    std::set<QString> types;
    for (const Row& r : rows()) {
        types.insert(r.type);
    }
    EXPECT_EQ(types.count("unknown(9)"), 1u);
    EXPECT_EQ(types.count("unknown(10)"), 1u);
}

TEST_F(ResourcePanel, FailedSearchKeepsTheTable)
{
    search(0);
    std::vector<Row> before = rows();
    emterm::Script s;
    // The second search is sent and answered like the first, but its answer cannot be decoded; the
    // rows of the first must survive that.
    s.malformed = true;
    road.tasks.script(WYM_CMD_RESOURCE_SEARCH, s);
    search(0);
    EXPECT_EQ(rows(), before);
}

TEST_F(ResourcePanel, MenuWithoutCurrentCellOffersOnlyAdd)
{
    // Nothing has been searched yet, so the table has no rows and no current cell. Del is still
    // listed, only disabled.
    QMenu* m = menu();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(action(m, "Del"), nullptr);
    EXPECT_FALSE(action(m, "Del")->isEnabled());
    ASSERT_NE(action(m, "Add"), nullptr);
    EXPECT_TRUE(action(m, "Add")->isEnabled());
    EXPECT_EQ(m->actions().size(), 3) << "Del, a separator, Add";
    m->close();
}

TEST_F(ResourcePanel, DeleteAfterYesSendsAndRemovesTheRow)
{
    search(0);
    std::vector<Row> before = rows();
    // The second of six rows, so that removing the first or the last row by mistake would show.
    panel->table()->setCurrentCell(1, 1);
    QString id = rows()[1].id;
    // The menu goes when the confirmation takes the focus: a new one each time.
    auto del = [&](QMessageBox::StandardButton answer) {
        QMenu* m = menu();
        QAction* a = action(m, "Del");
        EXPECT_TRUE(a->isEnabled());
        EXPECT_EQ(a->data().toString(), id);
        // The action carries what a deletion needs: the id as its data and the type number, as
        // text, in its object name.
        EXPECT_EQ(a->objectName(),
                  QString::number(panel->table()->item(1, 1)->data(Qt::UserRole + 1).toInt()))
            << "the type of the current cell";
        // The trigger runs inside the helper because the confirmation is modal and holds up the
        // call until it is answered. The result is the question that was shown.
        return tavroAnswerNextModal([a] { a->trigger(); }, answer);
    };
    for (QMessageBox::StandardButton no : {QMessageBox::No, QMessageBox::Cancel}) {
        EXPECT_EQ(del(no), QString("Do you sure del it! [%1]").arg(id));
    }
    // That nothing is sent cannot be waited for, so a fixed time is given in which a wrong request
    // would turn up.
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(road.requests(WYM_CMD_RESOURCE_DEL).empty()) << "No and Cancel send nothing";

    del(QMessageBox::Yes);
    auto bodies = road.bodies<wym::request::resource_del>(WYM_CMD_RESOURCE_DEL, 1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(QString::fromStdString(bodies[0].resource_id()), id);
    // The row goes once the terminal's reply has been handled, not at the click, so the count is
    // polled until six rows have become five.
    ASSERT_TRUE(spinUntil([&] { return rows().size() == before.size() - 1; }));
    before.erase(before.begin() + 1);
    EXPECT_EQ(rows(), before);
}

TEST_F(ResourcePanel, OnlyAConfirmedDeleteRemovesARow)
{
    search(1);
    std::vector<Row> before = rows();
    ASSERT_EQ(before.size(), 2u);
    // A resource the terminal does not hold, one that no row shows, and a
    // terminal that refuses.
    panel->slotResourceDelReq("0000000000000000", 1);
    // The terminal holds this one, of type 3, but the table lists only type 1, so even a
    // successful deletion has no row to take out.
    panel->slotResourceDelReq(QString::fromStdString(storeProfile().resources[1].id), 3);
    emterm::Script refuse;
    refuse.status = emterm::kStatusBadRequest;
    road.tasks.script(WYM_CMD_RESOURCE_DEL, refuse);
    panel->slotResourceDelReq(before[0].id, 1);
    // All three requests must have arrived; otherwise the unchanged table could merely mean that
    // nothing was sent.
    ASSERT_EQ(road.bodies<wym::request::resource_del>(WYM_CMD_RESOURCE_DEL, 3).size(), 3u);
    ASSERT_TRUE(road.tasks.wait_idle());
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(rows(), before);
}

// Opens the dialog the way a user does, through Add in the table's menu, and keeps hold of it for
// the test.
class AddDialog : public ResourcePanel {
  protected:
    void SetUp() override
    {
        ResourcePanel::SetUp();
        QMenu* m = menu();
        action(m, "Add")->trigger();
        m->close();
        // The dialog is a window of its own, so it is looked for among the top-level widgets and
        // not below the panel.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* d = qobject_cast<ResourceAddDialog*>(w)) {
                dialog = d;
            }
        }
        ASSERT_NE(dialog, nullptr);
    }
    void TearDown() override
    {
        // A dialog that was closed has already deleted itself; the pointer is then null and the
        // delete does nothing.
        delete dialog.data();
    }

    QString file(const QString& name, qint64 size)
    {
        QString path = road.dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray bytes(static_cast<int>(size), '\0');
        for (int i = 0; i < bytes.size(); ++i) {
            // The bytes run 3, 10, 17 and so on, wrapping at 256, so the order is recognisable and
            // a file of 256 bytes or more holds each value. Index 219 gives 1536, a zero byte,
            // which would expose data handled as a zero-terminated string.
            bytes[i] = static_cast<char>(i * 7 + 3);
        }
        f.write(bytes);
        return path;
    }

    // An empty path plays the user who cancels. The answer is arranged before the trigger, since
    // the trigger opens the file dialog and waits for it.
    void choose(const QString& path)
    {
        answerNextWindow("QFileDialog", [path](QWidget* w) {
            auto* d = qobject_cast<QFileDialog*>(w);
            EXPECT_EQ(d->windowTitle(), QStringLiteral("Open File"));
            EXPECT_EQ(d->nameFilters(),
                      QStringList{QStringLiteral("open (*.gif *.pdf *.bmp *.jpg *.html *.png)")});
            if (path.isEmpty()) {
                d->reject();
            } else {
                d->selectFile(path);
                // accept is protected in QFileDialog but public in QDialog; the call through the
                // base still reaches the override.
                static_cast<QDialog*>(d)->accept();
            }
        });
        dialog->pathField()->actions().first()->trigger();
    }

    // Turns null when the dialog deletes itself on closing, which TearDown and the tests rely on.
    QPointer<ResourceAddDialog> dialog;
};

TEST_F(AddDialog, FormAndWindow)
{
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_TRUE(dialog->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(dialog->minimumSize(), QSize(480, 600));
    QStringList types;
    for (int i = 0; i < dialog->typeBox()->count(); ++i) {
        types << QString("%1=%2")
                     .arg(dialog->typeBox()->itemText(i))
                     .arg(dialog->typeBox()->itemData(i).toInt());
    }
    // Uploads offer types 1 to 6 only, while the search filter also has 7 and 8.
    EXPECT_EQ(types, (QStringList{"AD=1", "SignReader=2", "SignBackup=3", "MessageReader=4",
                                  "MessageBackup=5", "Evaluat=6"}));
    EXPECT_TRUE(dialog->pathField()->isReadOnly());
    EXPECT_NE(formField<QLineEdit>(dialog, "file"), nullptr);
    EXPECT_NE(formField<QCheckBox>(dialog, "flags"), nullptr);
    EXPECT_NE(formField<QLabel>(dialog, "size"), nullptr);
}

TEST_F(AddDialog, UploadsTheChosenFile)
{
    QString path = file("photo.png", 3000);
    choose(path);
    EXPECT_EQ(dialog->pathField()->text(), path);
    EXPECT_EQ(dialog->sizeLabel()->text(), QStringLiteral("3000"));
    // The box starts at type 1, so index 5 is type 6, which the body is checked for below.
    dialog->typeBox()->setCurrentIndex(5);
    dialog->protectedBox()->setChecked(true);
    QApplication::processEvents();
    EXPECT_FALSE(tavroSaveScreenshot(dialog, "tavro_test_resource_add_dialog").isEmpty());
    dialog->addButton()->click();
    // This text appears at the click, before any reply; the terminal's own result replaces it
    // later with the return code. The button stays disabled in between.
    EXPECT_EQ(dialog->statusLabel()->text(), QStringLiteral("add success\n"));
    EXPECT_FALSE(dialog->addButton()->isEnabled());

    auto bodies = road.bodies<wym::request::resource_add>(WYM_CMD_RESOURCE_ADD, 1);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0].resource_type(), 6);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray::fromStdString(bodies[0].data()), f.readAll());
    ASSERT_TRUE(spinUntil([&] { return dialog->addButton()->isEnabled(); }));
    EXPECT_EQ(dialog->statusLabel()->text(), QStringLiteral("exec return 0"));
    EXPECT_EQ(road.tasks.resources().size(), storeProfile().resources.size() + 1);
}

TEST_F(AddDialog, NoFileOrAMissingFileSendsNothing)
{
    dialog->addButton()->click();
    EXPECT_EQ(dialog->statusLabel()->text(), QStringLiteral("file name not choose!"));
    choose(file("gone.png", 10));
    // The file vanishes after it was chosen, so its existence has to be checked when Add is
    // pressed.
    QFile::remove(dialog->pathField()->text());
    dialog->addButton()->click();
    EXPECT_EQ(dialog->statusLabel()->text(),
              QString("file name %1 not exists!").arg(dialog->pathField()->text()));
    choose(QString());
    EXPECT_TRUE(dialog->pathField()->text().isEmpty()) << "a cancelled choice empties the path";
    dialog->addButton()->click();
    EXPECT_EQ(dialog->statusLabel()->text(), QStringLiteral("file name not choose!"));
    EXPECT_TRUE(spinUntil([&] { return dialog->statusLabel()->text().isEmpty(); }, 20000));
    // Covers all three clicks of the test, since none of them may lead to an upload.
    EXPECT_TRUE(road.requests(WYM_CMD_RESOURCE_ADD).empty());
}

TEST_F(AddDialog, ClosedBeforeTheReplyDropsIt)
{
    emterm::Script slow;
    slow.delay = std::chrono::milliseconds(300);
    road.tasks.script(WYM_CMD_RESOURCE_ADD, slow);
    choose(file("late.png", 100));
    dialog->addButton()->click();
    // Waits for the upload to arrive, so that the close falls between the request and its reply,
    // which is held back for 300 ms.
    ASSERT_EQ(road.bodies<wym::request::resource_add>(WYM_CMD_RESOURCE_ADD, 1).size(), 1u);
    dialog->close();
    // Closing only posts the deletion; it is carried out here so that the dialog is really gone
    // before the reply comes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_TRUE(road.tasks.wait_idle());
    // Gives the late reply time to be delivered. There is nothing left to compare: the test holds
    // if this passes without touching the deleted dialog.
    spinUntil([] { return false; }, 500);
}

TEST_F(AddDialog, PageGoneSendsNothing)
{
    choose(file("orphan.png", 100));
    // Takes the panel away while the dialog stays open with a chosen file, so the click below
    // meets a dialog without its page.
    road.closePage();
    ASSERT_FALSE(dialog.isNull()) << "the dialog is a window of its own";
    dialog->addButton()->click();
    spinUntil([] { return false; }, 200);
    EXPECT_TRUE(road.requests(WYM_CMD_RESOURCE_ADD).empty());
}

} // namespace
