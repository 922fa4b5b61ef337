// The signature view: pen event sequences against the strokes they leave,
// the scene rectangle, the view's scale, stroke selection and the pixels
// that reach the screen.
#include <gtest/gtest.h>

#include <QGraphicsLineItem>
#include <QGraphicsTextItem>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gui_test_support.h"
#include "window_answer.h"
#include "signatureobserverwidget.h"

namespace {

// Builds one pen event. As the cases use them, code 1 is pen down, 2 a move, 3 pen up, 4 deletes
// the stroke of a key, 5 deletes a group of keys, 6 clears all and 7 sets the signing area.
tavro_sign_event_t ev(uint32_t code, uint32_t key, uint16_t x = 0, uint16_t y = 0, float pen = 2.0f,
                      uint16_t w = 0, uint16_t h = 0)
{
    tavro_sign_event_t e;
    // Zeroes the fields that are not set below, so no event carries stray stack bytes.
    std::memset(&e, 0, sizeof e);
    e.event = code;
    e.parent_id = key;
    e.x = x;
    e.y = y;
    e.pen_size = pen;
    e.width = w;
    e.height = h;
    return e;
}

tavro_sign_event_t area(uint16_t w, uint16_t h)
{
    return ev(7, 0, 0, 0, 0, w, h);
}

// Feeds the events in order. Each one must return 0, and that includes unknown codes and deletions
// of keys that do not exist.
void apply(SignatureScene& scene, const std::vector<tavro_sign_event_t>& events)
{
    for (const tavro_sign_event_t& e : events) {
        EXPECT_EQ(scene.onDeviceSignEvent(&e), 0);
    }
}

using Segments = std::vector<QLineF>;
using Strokes = std::map<uint32_t, Segments>;

// Copies the scene's stroke table into plain values that can be compared, checking on the way that
// each line carries its key as item data and belongs to this scene.
Strokes strokesOf(const SignatureScene& scene)
{
    Strokes out;
    for (auto it = scene.strokes().constBegin(); it != scene.strokes().constEnd(); ++it) {
        // Creates the entry even if the stroke has no lines, so a key left behind with an empty
        // list makes the comparison fail.
        Segments& s = out[it.key()];
        for (QGraphicsLineItem* line : it.value()) {
            EXPECT_EQ(line->data(kStrokeKeyRole).toUInt(), it.key());
            EXPECT_EQ(line->scene(), &scene);
            s.push_back(line->line());
        }
    }
    return out;
}

// Every line item of the scene is in the stroke table, and only those.
size_t lineItems(const SignatureScene& scene)
{
    size_t n = 0;
    for (QGraphicsItem* item : scene.items()) {
        // The cast gives null for other item types, such as the text item of the watermark, so
        // those add 0.
        n += qgraphicsitem_cast<QGraphicsLineItem*>(item) != nullptr;
    }
    return n;
}

struct StrokeCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within the table.
    const char* name;
    std::vector<tavro_sign_event_t> events;
    Strokes expected;
};

// Both keys share the top byte 0x01, so they are two strokes to code 4 but one group to code 5.
const uint32_t k1 = 0x01000001;
const uint32_t k2 = 0x01000002;

// The down event only sets the starting point; each move or up then adds a segment from the
// previous point. The three events of k1 therefore leave two segments, and the two of k2 leave
// one.
std::vector<tavro_sign_event_t> twoStrokes()
{
    return {ev(1, k1, 10, 10), ev(2, k1, 20, 10), ev(3, k1, 20, 30), ev(1, k2, 50, 50),
            ev(3, k2, 60, 60)};
}

std::vector<tavro_sign_event_t> plus(std::vector<tavro_sign_event_t> a,
                                     std::vector<tavro_sign_event_t> b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Strokes kTwo = {
    {k1, {QLineF(10, 10, 20, 10), QLineF(20, 10, 20, 30)}},
    {k2, {QLineF(50, 50, 60, 60)}},
};

class SignatureStrokes : public ::testing::TestWithParam<StrokeCase> {};

TEST_P(SignatureStrokes, EventsLeaveTheseStrokes)
{
    SignatureScene scene(QSizeF(600, 480));
    apply(scene, GetParam().events);
    EXPECT_EQ(strokesOf(scene), GetParam().expected);
    size_t segments = 0;
    for (const auto& s : GetParam().expected) {
        segments += s.second.size();
    }
    // Counting the items in the scene as well catches lines that were dropped from the table but
    // are still being drawn.
    EXPECT_EQ(lineItems(scene), segments);
}

// The last point is shared by all keys and outlives deletion. In StrokeDrawnAgainAfterDeletion k2
// ended at (60,60), so the new segment of k1 runs from there to (70,70). Group deletion compares
// only the top byte: 0x01ABCDEF removes 0x01000001 and 0x01FFFFFF but keeps 0x02000001, whose
// segment still starts at (3,3), the end of a removed stroke. With no earlier event the last point
// is (0,0).
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureStrokes,
    ::testing::Values(
        StrokeCase{"DownMovesUp", twoStrokes(), kTwo},
        StrokeCase{"PenDownAloneDrawsNothing", {ev(1, k1, 5, 5)}, {}},
        StrokeCase{
            "MoveBeforeAnyDownStartsAtOrigin", {ev(2, k1, 5, 7)}, {{k1, {QLineF(0, 0, 5, 7)}}}},
        StrokeCase{"NewKeyWithoutDownStartsAtPreviousPoint",
                   {ev(1, k1, 1, 1), ev(2, k1, 2, 2), ev(2, k2, 3, 3)},
                   {{k1, {QLineF(1, 1, 2, 2)}}, {k2, {QLineF(2, 2, 3, 3)}}}},
        StrokeCase{"CoordinatesAreNotScaled",
                   {ev(1, k1, 0, 0), ev(3, k1, 65535, 65535)},
                   {{k1, {QLineF(0, 0, 65535, 65535)}}}},
        StrokeCase{
            "DeleteStroke", plus(twoStrokes(), {ev(4, k1)}), {{k2, {QLineF(50, 50, 60, 60)}}}},
        StrokeCase{"DeleteUnknownStrokeChangesNothing", plus(twoStrokes(), {ev(4, 0x7)}), kTwo},
        StrokeCase{"DeleteGroupByTopByte",
                   {ev(1, 0x01000001, 1, 1), ev(2, 0x01000001, 2, 2), ev(2, 0x01FFFFFF, 3, 3),
                    ev(2, 0x02000001, 4, 4), ev(5, 0x01ABCDEF)},
                   {{0x02000001, {QLineF(3, 3, 4, 4)}}}},
        StrokeCase{"DeleteGroupKeepsKeyDifferingOnlyInTopByte",
                   {ev(2, 0x01000005, 1, 1), ev(2, 0x03000005, 2, 2), ev(5, 0x03000000)},
                   {{0x01000005, {QLineF(0, 0, 1, 1)}}}},
        StrokeCase{"ClearAll", plus(twoStrokes(), {ev(6, 0)}), {}},
        StrokeCase{"ClearOnEmptyScene", {ev(6, 0)}, {}},
        StrokeCase{"UnknownCodesChangeNothing",
                   plus(twoStrokes(), {ev(0, k1), ev(8, k1), ev(99, k2)}), kTwo},
        StrokeCase{"AreaEventDrawsNothing", plus(twoStrokes(), {area(300, 200)}), kTwo},
        StrokeCase{"StrokeDrawnAgainAfterDeletion",
                   plus(twoStrokes(), {ev(4, k1), ev(2, k1, 70, 70)}),
                   {{k1, {QLineF(60, 60, 70, 70)}}, {k2, {QLineF(50, 50, 60, 60)}}}}),
    [](const ::testing::TestParamInfo<StrokeCase>& i) { return std::string(i.param.name); });

TEST(SignatureScene, PenIsBlackCosmeticRoundWithTruncatedWidth)
{
    // Sizes are cut down, not rounded: 2.7 gives 2 and 0.99 gives 0. NaN, the infinities and 1e20
    // do not fit an int, and a bare cast of them would be undefined behaviour, so they must be
    // caught first and give 0. A negative size also gives 0.
    struct {
        float size;
        int width;
    } cases[] = {
        {2.7f, 2},
        {3.0f, 3},
        {10.99f, 10},
        {1.0f, 1},
        {0.99f, 0},
        {0.0f, 0},
        {-3.5f, 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {-std::numeric_limits<float>::infinity(), 0},
        {1e20f, 0},
    };
    for (const auto& c : cases) {
        SignatureScene scene(QSizeF(600, 480));
        apply(scene, {ev(1, k1, 1, 1, c.size), ev(2, k1, 9, 9, c.size)});
        // Has to stop the test on a mismatch, because first() below may not be called on an empty
        // list.
        ASSERT_EQ(scene.strokes().value(k1).size(), 1) << c.size;
        QPen pen = scene.strokes().value(k1).first()->pen();
        EXPECT_EQ(pen.width(), c.width) << c.size;
        EXPECT_EQ(pen.color(), QColor(Qt::black));
        EXPECT_EQ(pen.style(), Qt::SolidLine);
        EXPECT_EQ(pen.capStyle(), Qt::RoundCap);
        EXPECT_EQ(pen.joinStyle(), Qt::RoundJoin);
        EXPECT_TRUE(pen.isCosmetic());
    }
}

TEST(SignatureScene, ConstructionRectBackgroundAndWatermark)
{
    SignatureScene scene(QSizeF(600, 480));
    // The rectangle starts at -1 and reaches to 600 and 480, which makes it one unit wider and
    // higher than the size passed in.
    EXPECT_EQ(scene.sceneRect(), QRectF(-1, -1, 601, 481));
    EXPECT_EQ(scene.backgroundBrush().color(), QColor(150, 150, 150));
    EXPECT_EQ(scene.backgroundBrush().style(), Qt::SolidPattern);

    QGraphicsTextItem* w = scene.watermark();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->toPlainText(), QStringLiteral("CONFIDENTIAL"));
    EXPECT_EQ(w->font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(w->font().pointSize(), 36);
    EXPECT_EQ(w->font().weight(), 75);
    EXPECT_FALSE(w->font().italic());
    EXPECT_EQ(w->defaultTextColor(), QColor(0, 0, 0, 30));
    QRectF b = w->boundingRect();
    // The position is half the rectangle's size, 300.5 and 240.5, less half the text's box. The
    // rectangle's origin of -1 is not added in.
    EXPECT_DOUBLE_EQ(w->pos().x(), 601 / 2.0 - b.width() / 2);
    EXPECT_DOUBLE_EQ(w->pos().y(), 481 / 2.0 - b.height() / 2);
    EXPECT_DOUBLE_EQ(w->rotation(), -30);
    // The text turns about its own top left corner, so after the turn its middle no longer lies
    // where the position above would put it.
    EXPECT_EQ(w->transformOriginPoint(), QPointF(0, 0));
    EXPECT_DOUBLE_EQ(w->zValue(), 1000);
    EXPECT_FALSE(w->flags() & QGraphicsItem::ItemIsSelectable);
    EXPECT_FALSE(w->flags() & QGraphicsItem::ItemIsMovable);
    // The watermark has no stroke key. An invalid QVariant reads as 0, the same number that stands
    // for no highlighted stroke.
    EXPECT_EQ(w->data(kStrokeKeyRole), QVariant());
}

struct AreaCase {
    const char* name;
    std::vector<tavro_sign_event_t> events;
    QRectF rect;
};

class SignatureArea : public ::testing::TestWithParam<AreaCase> {};

// An area event sets the rectangle to exactly its width and height from (-1,-1), without the extra
// unit that construction adds.
TEST_P(SignatureArea, AreaEventsSetTheRect)
{
    SignatureScene scene(QSizeF(600, 480));
    apply(scene, GetParam().events);
    EXPECT_EQ(scene.sceneRect(), GetParam().rect);
}

// Because of that unit, area(600, 480) shrinks a fresh 601 by 481 scene, while area(601, 481)
// leaves it alone. A zero in either dimension makes the event ignored as a whole: ZeroWidth does
// not take over the 200 either. In LastOneHolds the 0 by 0 event in the middle has no effect on
// the one after it.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureArea,
    ::testing::Values(
        AreaCase{"NewSize", {area(300, 200)}, QRectF(-1, -1, 300, 200)},
        AreaCase{"ConstructionSizeStillChangesIt", {area(600, 480)}, QRectF(-1, -1, 600, 480)},
        AreaCase{"SizeOfTheRectItselfChangesNothing", {area(601, 481)}, QRectF(-1, -1, 601, 481)},
        AreaCase{"ZeroWidth", {area(0, 200)}, QRectF(-1, -1, 601, 481)},
        AreaCase{"ZeroHeight", {area(300, 0)}, QRectF(-1, -1, 601, 481)},
        AreaCase{"LastOneHolds",
                 {area(300, 200), area(0, 0), area(800, 400)},
                 QRectF(-1, -1, 800, 400)}),
    [](const ::testing::TestParamInfo<AreaCase>& i) { return std::string(i.param.name); });

// The view's scale after each step, from a fresh view of a given size.
struct ScaleStep {
    // For Area, a and b are the width and height of the event. For Wheel, a is the angle delta and
    // b is not read.
    enum Kind { Area, Wheel } kind;
    int a;
    int b;
    double scale; // m11 and m22 after the step
};

struct ScaleCase {
    const char* name;
    QSize view;
    std::vector<ScaleStep> steps;
};

// Rounds to float precision and back. For 600/700 this moves the value by about 8.5e-9, which is
// more than the test's relative tolerance of 1e-9, so a quotient kept in double would fail.
double f32(double v)
{
    return static_cast<double>(static_cast<float>(v));
}

// Sends one vertical wheel turn to the middle of the viewport. sendEvent() delivers it before
// returning, so the new scale can be read straight away.
void wheel(QWidget* viewport, int delta)
{
    QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent e(at, viewport->mapToGlobal(at.toPoint()), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(viewport, &e);
    EXPECT_TRUE(e.isAccepted());
}

class SignatureScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(SignatureScale, FitAndZoomCompound)
{
    SignatureView view(QSizeF(600, 480));
    view.resize(GetParam().view);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    // The view is larger than the scene here in some cases and smaller in others, yet the scale
    // stays 1 until the first area event or wheel turn.
    EXPECT_DOUBLE_EQ(view.transform().m11(), 1.0) << "construction does not fit";
    int i = 0;
    for (const ScaleStep& s : GetParam().steps) {
        if (s.kind == ScaleStep::Area) {
            tavro_sign_event_t e = area(static_cast<uint16_t>(s.a), static_cast<uint16_t>(s.b));
            view.onDeviceSignEvent(&e);
        } else {
            wheel(view.viewport(), s.a);
        }
        // The tolerance is relative to the expected scale, since the expected values go down to
        // 0.0001.
        EXPECT_NEAR(view.transform().m11(), s.scale, 1e-9 * s.scale) << "step " << i;
        EXPECT_NEAR(view.transform().m22(), s.scale, 1e-9 * s.scale) << "step " << i;
        EXPECT_GT(view.transform().m11(), 0) << "step " << i;
        ++i;
    }
}

// An area event multiplies the scale by the smaller of two quotients, and the one for the width
// uses the view's width less 200: (800 - 200) / 300 = 2.0. An area of 400 by 100 then multiplies
// by 600 / 400 = 1.5, giving 3.0. Repeating a size or sending a zero multiplies by nothing. A
// wheel turn multiplies by 1 + delta / 1200, so 120 gives 1.1 and -120 gives 0.9. A factor of zero
// or less becomes 0.01: a view 200 wide gives 0 / 300, and two such steps give 0.0001.
INSTANTIATE_TEST_SUITE_P(
    Table, SignatureScale,
    ::testing::Values(
        ScaleCase{
            "FitTakesTheSmallerQuotient", QSize(800, 600), {{ScaleStep::Area, 300, 100, 2.0}}},
        ScaleCase{"QuotientsRoundedToFloat",
                  QSize(800, 600),
                  {{ScaleStep::Area, 700, 100, f32(600.0 / 700)}}},
        ScaleCase{"SameSizeTwiceScalesOnce",
                  QSize(800, 600),
                  {{ScaleStep::Area, 300, 200, 2.0}, {ScaleStep::Area, 300, 200, 2.0}}},
        ScaleCase{"NewSizeCompounds",
                  QSize(800, 600),
                  {{ScaleStep::Area, 300, 200, 2.0}, {ScaleStep::Area, 400, 100, 3.0}}},
        ScaleCase{"ZeroSizeKeepsTheScale",
                  QSize(800, 600),
                  {{ScaleStep::Area, 300, 200, 2.0}, {ScaleStep::Area, 0, 200, 2.0}}},
        ScaleCase{"WheelNotchesCompound",
                  QSize(800, 600),
                  {{ScaleStep::Wheel, 120, 0, 1.1},
                   {ScaleStep::Wheel, -120, 0, 1.1 * 0.9},
                   {ScaleStep::Area, 300, 200, 1.1 * 0.9 * 2.0}}},
        ScaleCase{
            "SmallViewClampsToPositive", QSize(150, 400), {{ScaleStep::Area, 300, 200, 0.01}}},
        ScaleCase{"ViewOfExactly200ClampsToPositive",
                  QSize(200, 600),
                  {{ScaleStep::Area, 300, 200, 0.01}, {ScaleStep::Area, 400, 200, 0.0001}}},
        ScaleCase{"WheelFarBackClampsToPositive",
                  QSize(800, 600),
                  {{ScaleStep::Wheel, -1200, 0, 0.01}, {ScaleStep::Wheel, -2400, 0, 0.0001}}}),
    [](const ::testing::TestParamInfo<ScaleCase>& i) { return std::string(i.param.name); });

// Two strokes well away from the watermark, at scale 1 in a shown view.
class SignatureSelect : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Larger than the 601 by 481 scene, so all the points clicked below are visible without
        // scrolling.
        view.resize(700, 560);
        // Keeps stroke edges hard, which the pixel checks need in order to find exact colours.
        view.setRenderHint(QPainter::Antialiasing, false);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        for (const auto& e : {ev(1, k1, 20, 20, 6), ev(3, k1, 100, 20, 6), ev(1, k2, 20, 60, 6),
                              ev(3, k2, 100, 60, 6)}) {
            // No area event is sent, so the scale stays 1 and a pen width of 6 covers 6 scene
            // units.
            view.onDeviceSignEvent(&e);
        }
        view.centerOn(QPointF(300, 240));
    }

    // mapFromScene() gives viewport coordinates, so the click has to go to the viewport and not to
    // the view around it.
    void click(QPointF scenePoint)
    {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier,
                          view.mapFromScene(scenePoint));
    }

    // Returns the one colour that all segments of the stroke share and reports a failure if they
    // differ. A key with no segments gives an invalid colour, which equals neither black nor blue.
    QColor color(uint32_t key)
    {
        QColor c;
        for (QGraphicsLineItem* l : view.signatureScene()->strokes().value(key)) {
            if (c.isValid() && c != l->pen().color()) {
                ADD_FAILURE() << "stroke of two colours";
            }
            c = l->pen().color();
        }
        return c;
    }

    // The middle of the stroke from (20,20) to (100,20); onK2 is the same for the stroke at y 60.
    // The point called empty is inside the scene but clear of both strokes and the watermark.
    QPointF onK1{60, 20};
    QPointF onK2{60, 60};
    QPointF empty{300, 460};
    QPointF onWatermark()
    {
        QGraphicsTextItem* w = view.signatureScene()->watermark();
        // The watermark is rotated, so the centre of its box has to go through the item's
        // transform to become a scene point.
        return w->mapToScene(w->boundingRect().center());
    }

    SignatureView view{QSizeF(600, 480)};
};

TEST_F(SignatureSelect, ClickSequencesHighlightOneStroke)
{
    const QColor blue(Qt::blue);
    const QColor black(Qt::black);

    click(onK1);
    EXPECT_EQ(view.drawId(), k1);
    EXPECT_EQ(color(k1), blue);
    EXPECT_EQ(color(k2), black);

    click(onK1);
    EXPECT_EQ(view.drawId(), k1) << "the same stroke again stays highlighted";
    EXPECT_EQ(color(k1), blue);

    // Moving the highlight takes two steps that must both happen: the old stroke goes back to
    // black and the new one turns blue.
    click(onK2);
    EXPECT_EQ(view.drawId(), k2);
    EXPECT_EQ(color(k1), black);
    EXPECT_EQ(color(k2), blue);

    click(empty);
    EXPECT_EQ(view.drawId(), 0u);
    EXPECT_EQ(color(k1), black);
    EXPECT_EQ(color(k2), black);

    // Highlights k1 again first, so that the click on the watermark has a highlight to take away.
    click(onK1);
    click(onWatermark());
    EXPECT_EQ(view.drawId(), 0u) << "the watermark counts as key 0";
    EXPECT_EQ(color(k1), black);
    EXPECT_EQ(color(k2), black);
}

// Highlighting changes the colour alone. A pen built afresh from the colour would lose the width
// of 6, the round cap and the cosmetic flag.
TEST_F(SignatureSelect, RecolouringKeepsWidthAndCosmeticPen)
{
    click(onK1);
    QPen pen = view.signatureScene()->strokes().value(k1).first()->pen();
    EXPECT_EQ(pen.width(), 6);
    EXPECT_TRUE(pen.isCosmetic());
    EXPECT_EQ(pen.capStyle(), Qt::RoundCap);
}

// The highlight is applied to the segments present at the time of the click. One that arrives
// later under the same key is drawn black, so a stroke can have two colours until it is
// recoloured.
TEST_F(SignatureSelect, SegmentUnderHighlightedKeyIsBlack)
{
    click(onK1);
    tavro_sign_event_t more = ev(2, k1, 100, 40, 6);
    view.onDeviceSignEvent(&more);
    // value() returns a copy, and binding it to a const reference keeps that copy alive to the end
    // of the test.
    const SignatureScene::Stroke& s = view.signatureScene()->strokes().value(k1);
    ASSERT_EQ(s.size(), 2);
    EXPECT_EQ(s[0]->pen().color(), QColor(Qt::blue));
    EXPECT_EQ(s[1]->pen().color(), QColor(Qt::black));
}

TEST_F(SignatureSelect, DeletedHighlightedStrokeLeavesItsKeyUntilTheNextClick)
{
    for (uint32_t code : {4u, 5u, 6u}) {
        // Draws both strokes again, as the previous round ended by clearing the scene.
        SetUp();
        click(onK1);
        // Each code removes k1 in its own way: 4 by its key, 5 with everything under the top byte
        // 0x01, so k2 goes too, and 6 with the whole scene.
        tavro_sign_event_t del = ev(code, k1);
        view.onDeviceSignEvent(&del);
        EXPECT_EQ(view.drawId(), k1) << code;
        // This click has to take the highlight off a key that no longer has any lines, so the
        // lookup must cope with a missing stroke.
        click(empty);
        EXPECT_EQ(view.drawId(), 0u) << code;
        view.signatureScene()->onDeviceSignEvent(&(del = ev(6, 0)));
    }
}

// Key 0 also means that nothing is highlighted. A click on such a stroke therefore acts like a
// click on empty ground: k1 loses its highlight and the stroke itself stays black.
TEST_F(SignatureSelect, StrokeWithKeyZeroIsNeverHighlighted)
{
    tavro_sign_event_t zero[] = {ev(1, 0, 20, 100, 6), ev(3, 0, 100, 100, 6)};
    for (const auto& e : zero) {
        view.onDeviceSignEvent(&e);
    }
    click(onK1);
    click(QPointF(60, 100));
    EXPECT_EQ(view.drawId(), 0u);
    EXPECT_EQ(color(0), QColor(Qt::black));
    EXPECT_EQ(color(k1), QColor(Qt::black));
}

TEST_F(SignatureSelect, PressStartsNoRubberBandOrSelection)
{
    // Rubber band mode has to be on for the checks to mean anything, since QGraphicsView starts no
    // band without it.
    view.setDragMode(QGraphicsView::RubberBandDrag);
    QPoint from = view.mapFromScene(QPointF(10, 10));
    QTest::mousePress(view.viewport(), Qt::LeftButton, Qt::NoModifier, from);
    // The drag runs from (10,10) to (130,100) in the scene and so spans both strokes, which a
    // working band would have enclosed.
    QTest::mouseMove(view.viewport(), from + QPoint(120, 90));
    // Read while the button is still down, because a band would be gone after the release.
    EXPECT_TRUE(view.rubberBandRect().isNull());
    QTest::mouseRelease(view.viewport(), Qt::LeftButton, Qt::NoModifier, from + QPoint(120, 90));
    EXPECT_TRUE(view.signatureScene()->selectedItems().isEmpty());
}

// The pixel at a scene point of the view's viewport.
QColor pixelAt(SignatureView& view, const QImage& image, QPointF scenePoint)
{
    // Viewport coordinates index the image directly, so the image must be a grab of the whole
    // viewport with one image pixel for each viewport pixel.
    return image.pixelColor(view.mapFromScene(scenePoint));
}

TEST_F(SignatureSelect, PixelsShowExactColours)
{
    QImage before = view.viewport()->grab().toImage();
    EXPECT_EQ(pixelAt(view, before, onK1), QColor(0, 0, 0));
    EXPECT_EQ(pixelAt(view, before, onK2), QColor(0, 0, 0));
    EXPECT_EQ(pixelAt(view, before, empty), QColor(150, 150, 150));
    // Halfway between the strokes at y 20 and y 60; with a width of 6 they end well short of it.
    EXPECT_EQ(pixelAt(view, before, QPointF(60, 40)), QColor(150, 150, 150))
        << "between the strokes";

    click(onK2);
    QImage after = view.viewport()->grab().toImage();
    EXPECT_EQ(pixelAt(view, after, onK1), QColor(0, 0, 0));
    EXPECT_EQ(pixelAt(view, after, onK2), QColor(0, 0, 255));

    // No antialiasing: a stroke's pixels are only black or the highlight.
    QRect band(view.mapFromScene(QPointF(30, 55)), view.mapFromScene(QPointF(90, 65)));
    for (int x = band.left(); x <= band.right(); ++x) {
        for (int y = band.top(); y <= band.bottom(); ++y) {
            QColor c = after.pixelColor(x, y);
            EXPECT_TRUE(c == QColor(0, 0, 255) || c == QColor(150, 150, 150)) << x << "," << y;
        }
    }
}

TEST_F(SignatureSelect, WatermarkTintsTheGreyOverStrokes)
{
    // Alpha 30 of black over the background grey.
    const int tinted = 150 * (255 - 30) / 255;
    QImage image = view.viewport()->grab().toImage();
    // The expected grey is 150 * 225 / 255, which is 132 in integer arithmetic. One step either
    // way is accepted for rounding in the blend.
    int tintedPixels = 0;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            QColor c = image.pixelColor(x, y);
            tintedPixels +=
                c.red() == c.green() && c.green() == c.blue() && std::abs(c.red() - tinted) <= 1;
        }
    }
    // Only a lower bound, because the number of fully covered pixels depends on how the font is
    // rendered.
    EXPECT_GT(tintedPixels, 200);
    EXPECT_EQ(pixelAt(view, image, onK1), QColor(0, 0, 0)) << "strokes stay clear of it";
}

TEST(SignatureObserver, WindowViewAndCancel)
{
    SignatureObserverWidget w;
    EXPECT_EQ(w.minimumSize(), QSize(600, 480));
    EXPECT_TRUE(w.isWindow());
    EXPECT_TRUE(w.windowTitle().isEmpty());
    SignatureView* v = w.view();
    EXPECT_FALSE(v->renderHints() & QPainter::Antialiasing);
    EXPECT_EQ(v->dragMode(), QGraphicsView::RubberBandDrag);
    EXPECT_TRUE(v->optimizationFlags() & QGraphicsView::DontSavePainterState);
    EXPECT_EQ(v->viewportUpdateMode(), QGraphicsView::SmartViewportUpdate);
    EXPECT_EQ(v->transformationAnchor(), QGraphicsView::AnchorUnderMouse);
    EXPECT_EQ(v->signatureScene()->sceneRect(), QRectF(-1, -1, 601, 481));
    EXPECT_EQ(w.cancelButton()->text(), QStringLiteral("Cancel"));

    // The spy has to exist before the click, as it records only the signals sent after it is
    // attached.
    QSignalSpy cancel(&w, SIGNAL(sigCancel(bool)));
    w.show();
    QTest::mouseClick(w.cancelButton(), Qt::LeftButton);
    ASSERT_EQ(cancel.count(), 1);
    EXPECT_EQ(cancel.first().first().toBool(), false);

    tavro_sign_event_t e[] = {ev(1, k1, 5, 5), ev(2, k1, 6, 6)};
    for (const auto& x : e) {
        EXPECT_EQ(w.onDeviceSignEvent(&x), 0);
    }
    // The window passes its events on to the view's scene: a down and a move leave one segment
    // there.
    EXPECT_EQ(v->signatureScene()->strokes().value(k1).size(), 1);
}

TEST(SignatureObserver, ScreenshotMidSignatureWithHighlightedStroke)
{
    SignatureObserverWidget w;
    w.resize(800, 700);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The area comes first so that the view is already scaled when the strokes arrive.
    std::vector<tavro_sign_event_t> events = {area(600, 300)};
    // Two strokes of a name, the second one highlighted.
    uint32_t key = 0x01000001;
    for (int stroke = 0; stroke < 3; ++stroke, ++key) {
        // Strokes start 170 apart and are 130 wide, at 60 to 190, 230 to 360 and 400 to 530, so
        // they do not overlap and stay within the 600 wide area.
        int x0 = 60 + stroke * 170;
        events.push_back(ev(1, key, static_cast<uint16_t>(x0), 200, 4));
        for (int i = 1; i <= 24; ++i) {
            double t = i / 24.0;
            auto x = static_cast<uint16_t>(x0 + 130 * t);
            // The curve stays between 50 and 230 or so, so the cast to an unsigned type never sees
            // a negative value and the line stays within the height of 300.
            auto y =
                static_cast<uint16_t>(200 - 120 * std::sin(t * 3.1416) + 30 * std::sin(t * 12));
            events.push_back(ev(2, key, x, y, 4));
        }
    }
    for (const auto& e : events) {
        w.onDeviceSignEvent(&e);
    }
    SignatureView* v = w.view();
    // A segment of the second stroke that the watermark does not cover.
    QPoint at;
    // The watermark takes a click that lands on it, so this looks for a segment that is the
    // topmost item at its own midpoint. The midpoint is mapped to a pixel and back, to test the
    // very point that will be clicked.
    for (QGraphicsLineItem* line : v->signatureScene()->strokes().value(0x01000002)) {
        QPoint p = v->mapFromScene(line->line().center());
        if (v->signatureScene()->itemAt(v->mapToScene(p), v->transform()) == line) {
            at = p;
            break;
        }
    }
    // A default QPoint is (0,0) and counts as null, which here means that no uncovered segment was
    // found.
    ASSERT_FALSE(at.isNull());
    QTest::mouseClick(v->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(v->drawId(), 0x01000002u);
    EXPECT_FALSE(tavroSaveScreenshot(&w, QStringLiteral("tavro_test_signature_echo_mid_signature"))
                     .isEmpty());
}

} // namespace
