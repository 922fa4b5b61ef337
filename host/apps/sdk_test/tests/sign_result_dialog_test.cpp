// The sign result dialog: the image it shows and saving it by the suffix of
// the chosen name.
#include <gtest/gtest.h>

#include <QFileDialog>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "window_answer.h"
#include "sign_result_dialog.h"

namespace {

// The image the tests show and save: an opaque white canvas with three joined black lines, so a
// saved copy can be told from a blank one.
QPixmap signatureImage()
{
    QImage image(240, 120, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setPen(QPen(Qt::black, 3));
    p.drawLine(20, 90, 80, 30);
    p.drawLine(80, 30, 120, 90);
    p.drawLine(120, 90, 200, 40);
    // The painter has to end before the image is converted, because it holds the image as its
    // paint device until then.
    p.end();
    return QPixmap::fromImage(image);
}

// Answers the next save dialog with a name, or cancels it for an empty one.
void answerSave(const QString& name)
{
    answerNextWindow("QFileDialog", [name](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Save File"));
        EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_EQ(d->nameFilters(), QStringList{QStringLiteral("format (*.png *.bmp *.jpg)")});
        // An empty name stands for the user backing out, so the dialog is rejected and no path
        // reaches the caller.
        if (name.isEmpty()) {
            d->reject();
        } else {
            d->selectFile(name);
            // accept() is protected in QFileDialog but public in QDialog. The cast only gets past
            // the access check; the call is virtual and still runs QFileDialog's own accept().
            static_cast<QDialog*>(d)->accept();
        }
    });
}

// Matches the whole text, mnemonic ampersand included, so "Save" would not find "&Save". Returns
// null if no button under w has that text.
QPushButton* button(QWidget& w, const QString& text)
{
    for (QPushButton* b : w.findChildren<QPushButton*>()) {
        if (b->text() == text) {
            return b;
        }
    }
    return nullptr;
}

class SignResult : public ::testing::Test {
  protected:
    void SetUp() override
    {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    // Clicks Save, answering the file dialog with name.
    void save(const QString& name)
    {
        // The answer must be armed before the click: the file dialog runs its own event loop
        // inside the click, so code after the click is too late to answer it.
        answerSave(name);
        QPushButton* b = button(dialog, QStringLiteral("&Save"));
        ASSERT_NE(b, nullptr);
        QTest::mouseClick(b, Qt::LeftButton);
    }

    QTemporaryDir dir;
    // Declared before dialog because members are built in this order and the dialog's constructor
    // takes the pixmap.
    QPixmap pixmap = signatureImage();
    SignResultDialog dialog{pixmap};
};

TEST_F(SignResult, ShowsThePixmapWithButtonsAndNoTitle)
{
    EXPECT_TRUE(dialog.windowTitle().isEmpty());
    bool shown = false;
    for (QLabel* l : dialog.findChildren<QLabel*>()) {
        // Compared as images, pixel by pixel, since QPixmap has no equality operator. A label
        // without a pixmap gives a null image, which does not match.
        if (l->pixmap(Qt::ReturnByValue).toImage() == pixmap.toImage()) {
            shown = true;
        }
    }
    EXPECT_TRUE(shown);
    EXPECT_NE(button(dialog, QStringLiteral("&Save")), nullptr);
    EXPECT_NE(button(dialog, QStringLiteral("&Close")), nullptr);
    EXPECT_EQ(dialog.statusLabel()->alignment(), Qt::AlignCenter);
    EXPECT_TRUE(dialog.statusLabel()->text().isEmpty());
    EXPECT_FALSE(
        tavroSaveScreenshot(&dialog, QStringLiteral("tavro_test_sign_result_dialog")).isEmpty());
}

TEST_F(SignResult, SavesByTheNamesSuffix)
{
    // One dialog serves all the rows, so the status text has to change from success to "Save
    // error" when the first refused suffix comes up.
    struct {
        const char* name;
        bool saved;
        const char* format; // what the written file decodes as
    } cases[] = {
        {"sig.png", true, "png"},    {"sig.bmp", true, "bmp"},  {"sig.jpg", true, "jpeg"},
        {"sig.gif", false, nullptr}, {"noext", false, nullptr},
    };
    for (const auto& c : cases) {
        QString path = dir.filePath(c.name);
        save(path);
        if (c.saved) {
            EXPECT_EQ(dialog.statusLabel()->text(),
                      QStringLiteral("Save success,file_name [%1]").arg(path));
            QImage written(path);
            ASSERT_FALSE(written.isNull()) << c.name;
            EXPECT_EQ(written.size(), pixmap.size());
            QImageReader reader(path);
            EXPECT_EQ(reader.format(), QByteArray(c.format));
            // JPEG is lossy, so for sig.jpg only the size and the decoded format are checked. The
            // png and bmp files must give back the exact pixels.
            if (QByteArray(c.format) != "jpeg") {
                EXPECT_EQ(written.convertToFormat(QImage::Format_RGB32), pixmap.toImage())
                    << c.name;
            }
        } else {
            EXPECT_EQ(dialog.statusLabel()->text(), QStringLiteral("Save error")) << c.name;
        }
    }
}

TEST_F(SignResult, NoChosenFileSavesNothingAndClearsAfterTwoSeconds)
{
    save(QString());
    EXPECT_EQ(dialog.statusLabel()->text(), QStringLiteral("Not choose File"));
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
    // The 20000 ms is an upper limit: the macro keeps the event loop running and goes on as soon
    // as the text is empty.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.statusLabel()->text().isEmpty(), 20000);
}

TEST_F(SignResult, CloseButtonClosesIt)
{
    QTest::mouseClick(button(dialog, QStringLiteral("&Close")), Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

TEST(SignResultLifetime, DialogDestroyedWhileItsFileDialogRunsIsLeftAlone)
{
    // Allocated on the heap because the answer below deletes it. The QPointer turns null at that
    // moment, which is what the last check reads.
    QPointer<SignResultDialog> d = new SignResultDialog(signatureImage());
    d->show();
    answerNextWindow("QFileDialog", [d](QWidget*) { delete d.data(); });
    // The delete happens in the event loop nested in this call, so the slot resumes after its own
    // object is gone and must not touch any member from then on.
    d->slotSaveFile(false);
    EXPECT_TRUE(d.isNull());
}

} // namespace
