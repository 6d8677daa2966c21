/*
 * Hands out practice sentences at random while holding back those given recently. The picker reads
 * the stored recent list, filters the built-in sentences against it, shuffles what is left, takes
 * the front and writes the extended list back, so each call depends on what the previous one
 * saved. Nothing locks that read and write, so two overlapping calls could lose one another's
 * entries. Chance enters only through the function passed in, which lets a caller make the draw
 * repeatable.
 */
#include "practice/practice_prompts.h"

#include <QSet>
#include <QVariant>
#include <optional>
#include <random>

#include "platform/base/settings.h"

namespace vantorelle::PracticePrompts {
namespace {

// The recent list stores these texts themselves, not positions: reordering is harmless to it, but
// a reworded sentence no longer matches its stored copy and may come up again early.
constexpr const char* kSentences[] = {
    "The birch canoe slid on the smooth planks.",
    "Glue the sheet to the dark blue background.",
    "It is easy to tell the depth of a well.",
    "These days a chicken leg is a rare dish.",
    "Rice is often served in round bowls.",
    "The juice of lemons makes fine punch.",
    "The box was thrown beside the parked truck.",
    "The hogs were fed chopped corn and garbage.",
    "Four hours of steady work faced us.",
    "Large size in stockings is hard to sell.",
    "The boy was there when the sun rose.",
    "A rod is used to catch pink salmon.",
    "The source of the huge river is the clear spring.",
    "Kick the ball straight and follow through.",
    "Help the woman get back to her feet.",
    "A pot of tea helps to pass the evening.",
    "Smoky fires lack flame and heat.",
    "The soft cushion broke the man's fall.",
    "The salt breeze came across from the sea.",
    "The girl at the booth sold fifty bonds.",
    "The small pup gnawed a hole in the sock.",
    "The fish twisted and turned on the bent hook.",
    "Press the pants and sew a button on the vest.",
    "The swan dive was far short of perfect.",
    "The beauty of the view stunned the young boy.",
    "Two blue fish swam in the tank.",
    "Her purse was full of useless trash.",
    "The colt reared and threw the tall rider.",
    "It snowed, rained, and hailed the same morning.",
    "Read verse out loud for pleasure.",
    "Hoist the load to your left shoulder.",
    "Take the winding path to reach the lake.",
    "Note closely the size of the gas tank.",
    "Wipe the grease off his dirty face.",
    "Mend the coat before you go out.",
    "The wrist was badly strained and hung limp.",
    "The stray cat gave birth to kittens.",
    "The young girl gave no clear response.",
    "The meal was cooked before the bell rang.",
    "What joy there is in living.",
    "A king ruled the state in the early days.",
    "The ship was torn apart on the sharp reef.",
    "Sickness kept him home the third week.",
    "The wide road shimmered in the hot sun.",
    "The lazy cow lay in the cool grass.",
    "Lift the square stone over the fence.",
    "The rope will bind the seven books at once.",
    "Hop over the fence and plunge in.",
    "The friendly gang left the drug store.",
    "Mesh wire keeps chicks inside.",
    "The frosty air passed through the coat.",
    "The crooked maze failed to fool the mouse.",
    "Adding fast leads to wrong sums.",
    "The show was a flop from the very start.",
    "A saw is a tool used for making boards.",
    "The wagon moved on well oiled wheels.",
    "March the soldiers past the next hill.",
    "A cup of sugar makes sweet fudge.",
    "Place a rosebush near the porch steps.",
    "Both lost their lives in the raging storm.",
    "We talked of the side show in the circus.",
    "Use a pencil to write the first draft.",
    "He ran half way to the hardware store.",
    "The clock struck to mark the third period.",
    "A small creek cut across the field.",
    "Cars and buses stalled in snow drifts.",
    "The set of china hit the floor with a crash.",
    "This is a grand season for hikes on the road.",
    "The dune rose from the edge of the water.",
    "Those words were the cue for the actor to leave.",
    "A yacht slid around the point into the bay.",
    "The two met while playing on the sand.",
    "The ink stain dried on the finished page.",
    "The walled town was seized without a fight.",
    "The lease ran out in sixteen weeks.",
    "A tame squirrel makes a nice pet.",
    "The horn of the car woke the sleeping cop.",
    "The heart beat strongly and with firm strokes.",
    "The pearl was worn in a thin silver ring.",
    "The fruit peel was cut in thick slices.",
};

// Only a list whose every element is a string counts; anything else stored under the key is as good as absent.
std::optional<QStringList> stringList(const QVariant& value) {
    // A list can arrive as either of two types. This one holds nothing but strings, so its
    // elements need no check.
    if (value.typeId() == QMetaType::QStringList) return value.toStringList();
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    QStringList out;
    for (const QVariant& v : value.toList()) {
        // The type is tested before converting because toString() would turn a number such as 7
        // into "7". One wrong element rejects the whole list.
        if (v.typeId() != QMetaType::QString) return std::nullopt;
        out.append(v.toString());
    }
    return out;
}

}  // namespace

const QStringList& sentences() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const QStringList list = [] {
        QStringList out;
        for (const char* s : kSentences) out.append(QString::fromUtf8(s));
        return out;
    }();
    return list;
}

RandomIndex systemRandom() {
    return [](size_t bound) {
        std::random_device device;
        // Both ends of the distribution are inclusive, hence bound - 1. A bound of 0 would wrap
        // round to the largest size_t.
        return std::uniform_int_distribution<size_t>(0, bound - 1)(device);
    };
}

QStringList unused(const QStringList& in, const QStringList& excluding) {
    QSet<QString> taken;
    // Both sides are normalized before comparing, so an accented letter stored as one code point
    // matches the same letter stored as two. The result keeps the original spelling.
    for (const QString& s : excluding) taken.insert(s.normalized(QString::NormalizationForm_C));
    QStringList out;
    for (const QString& s : in)
        if (!taken.contains(s.normalized(QString::NormalizationForm_C))) out.append(s);
    return out;
}

QStringList pick(qsizetype count, const RandomIndex& random) {
    // A negative length would make mid() below return the entire list.
    count = std::max<qsizetype>(count, 0);
    Settings settings;
    QStringList recent = stringList(settings.value(QString::fromLatin1(kRecentKey))).value_or(QStringList{});
    QStringList candidates = unused(sentences(), recent);
    // With 24 recent sentences 56 remain, so a request for 57 draws from all 80 and may repeat
    // recent ones. The shuffle works on a copy; the shared list keeps its order.
    if (candidates.size() < count) candidates = sentences();
    // Fisher-Yates, from the back.
    for (qsizetype i = candidates.size() - 1; i > 0; --i)
        candidates.swapItemsAt(i, static_cast<qsizetype>(random(static_cast<size_t>(i) + 1)));
    // The front places are settled last, so the shuffle has to run to its end even for a small
    // count. Within one pick no sentence repeats.
    const QStringList picked = candidates.mid(0, count);
    recent.append(picked);
    // Newest entries sit at the back, so the cut falls on the oldest: 24 stored plus 3 picked
    // makes 27, and the first 3 go. After a pick of more than 24, only its last 24 are remembered.
    settings.setValue(QString::fromLatin1(kRecentKey),
                      recent.mid(std::max<qsizetype>(recent.size() - kRecentLimit, 0)));
    return picked;
}

}  // namespace vantorelle::PracticePrompts
