// Pen events of the terminal's customer and the picture they leave; the
// terminal's default customer, resources and tasks told of.
#include "terminal_tasks.h"

#include "wym_codes.h"

#include <map>

namespace emterm {

// The list opens with one area event that gives the size, then takes the strokes in order. A
// stroke of one point yields a down event alone, because the test for the first point comes before
// the test for the last.
std::vector<PenEvent> pen_events(std::uint16_t width, std::uint16_t height,
                                 const std::vector<std::vector<Point>>& strokes, float pen)
{
    std::vector<PenEvent> events;
    PenEvent area;
    area.code = kPenArea;
    area.width = width;
    area.height = height;
    events.push_back(area);
    // The top byte is what kPenDeleteGroup compares, so all strokes made here share group 1. The
    // first is 0x01000001.
    std::uint32_t key = 0x01000000;
    for (const std::vector<Point>& stroke : strokes) {
        ++key;
        for (std::size_t i = 0; i < stroke.size(); ++i) {
            PenEvent e;
            e.code = i == 0 ? kPenDown : i + 1 == stroke.size() ? kPenUp : kPenMove;
            e.stroke = key;
            e.x = stroke[i].x;
            e.y = stroke[i].y;
            e.pen = pen;
            e.width = width;
            e.height = height;
            events.push_back(e);
        }
    }
    return events;
}

// Segments are gathered by stroke key and drawn after the last event, since a later delete or
// clear can still take them away. A down event adds no segment, so a stroke without a move or up
// leaves no mark.
GreyImage draw_signature(const std::vector<PenEvent>& events, std::uint16_t width,
                         std::uint16_t height)
{
    struct Segment {
        Point from;
        Point to;
        float pen;
    };
    std::map<std::uint32_t, std::vector<Segment>> strokes;
    // One position serves all strokes: a move joins on to the latest pen event, whatever its key,
    // so strokes must not interleave.
    Point last;
    for (const PenEvent& e : events) {
        switch (e.code) {
        case kPenMove:
        case kPenUp:
            strokes[e.stroke].push_back(Segment{last, Point{e.x, e.y}, e.pen});
            [[fallthrough]];
        case kPenDown:
            last = Point{e.x, e.y};
            break;
        case kPenDeleteStroke:
            strokes.erase(e.stroke);
            break;
        case kPenDeleteGroup:
            for (auto it = strokes.begin(); it != strokes.end();)
                it = (it->first >> 24) == (e.stroke >> 24) ? strokes.erase(it) : std::next(it);
            break;
        case kPenClear:
            strokes.clear();
            break;
        case kPenArea:
            if (e.width && e.height) {
                width = e.width;
                height = e.height;
            }
            break;
        default:
            break;
        }
    }
    GreyImage image(width, height, 255);
    for (const auto& stroke : strokes) {
        for (const Segment& s : stroke.second)
            image.segment(s.from.x, s.from.y, s.to.x, s.to.y, s.pen, 0);
    }
    return image;
}

std::vector<Resource> Profile::default_resources()
{
    auto make = [](std::int32_t type, const char* text) {
        Resource r;
        r.type = type;
        r.data.assign(text, text + std::char_traits<char>::length(text));
        return r;
    };
    return {make(1, "Tavro: counters open 9:00 to 17:00"), make(3, "Tavro signature background")};
}

// These 11 points and the area event make 12 pen events, with keys 0x01000001 to 0x01000003.
std::vector<PenEvent> Profile::default_signature()
{
    return pen_events(600, 300,
                      {{{60, 220}, {90, 120}, {120, 200}, {150, 100}, {180, 210}},
                       {{230, 200}, {300, 110}, {370, 200}, {440, 110}},
                       {{470, 240}, {560, 240}}},
                      3.0f);
}

// Tasks::receive sends notices just for the request codes listed here. An empty second name is
// left out of the notice.
std::map<std::uint32_t, TaskShown> Profile::default_shown_tasks()
{
    // The signature is the customer's own writing: the host asks before
    // throwing it away.
    return {{WYM_CMD_SIGN, {"Sign", "", 1}},
            {WYM_CMD_EVALUATE, {"Evaluate", "", 0}},
            {WYM_CMD_MESSAGER, {"Message", "", 0}},
            {WYM_CMD_INPUT, {"Input", "", 0}}};
}

}  // namespace emterm
