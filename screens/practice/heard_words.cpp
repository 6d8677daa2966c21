/*
 * Turns a card's coloured runs of text into one wrapped layout and paints it. A new card, a change
 * in the card or a new width sends control through relayout, which rebuilds the layout and sets
 * the implicit height from it. Painting draws the layout last built and measures nothing.
 */
#include "screens/practice/heard_words.h"

#include <QPainter>
#include <QTextLine>
#include <algorithm>

#include "app/design/design_tokens.h"
#include "screens/practice/screen_font.h"

namespace vantorelle {

std::unique_ptr<QTextLayout> HeardWords::layout(const std::vector<ListenerCard::Run>& runs, const QFont& font,
                                                double width, double* height) {
    QString text;
    QList<QTextLayout::FormatRange> formats;
    for (const ListenerCard::Run& run : runs) {
        QTextLayout::FormatRange range;
        // Taken before the run is appended, so it is the run's offset in the joined text: "he"
        // then "llo" give start 0, length 2 and start 2, length 3.
        range.start = static_cast<int>(text.size());
        range.length = static_cast<int>(run.text.size());
        range.format.setForeground(run.color);
        if (run.underlined) {
            range.format.setUnderlineStyle(QTextCharFormat::DotLine);
            range.format.setUnderlineColor(run.color);
        }
        formats.append(range);
        text += run.text;
    }
    // Laid out as given: a word is never read as markup.
    auto made = std::make_unique<QTextLayout>(text, font);
    made->setFormats(formats);
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    made->setTextOption(option);
    made->setCacheEnabled(true);
    made->beginLayout();
    double y = 0;
    bool first = true;
    for (QTextLine line = made->createLine(); line.isValid(); line = made->createLine()) {
        // An item not yet sized has width 0; the line still gets a width of 1.
        line.setLineWidth(std::max(1.0, width));
        if (!first) y += kLineSpacing;
        line.setPosition(QPointF(0, y));
        y += line.height();
        first = false;
    }
    made->endLayout();
    // Even without words the height is at least one line of the font.
    if (height) *height = std::max(y, QFontMetricsF(font).height());
    return made;
}

QFont HeardWords::font() {
    return screenFont(DS::bodyFamily, 14);
}

HeardWords::HeardWords(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    relayout();
}

void HeardWords::setCard(ListenerCard* card) {
    if (card == card_) return;
    disconnect(cardConnection_);
    card_ = card;
    if (card_) cardConnection_ = connect(card_, &ListenerCard::changed, this, &HeardWords::relayout);
    relayout();
    emit cardChanged();
}

void HeardWords::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // Only the width affects wrapping. Since relayout sets the implicit height, reacting to height
    // changes too would lay the text out again for nothing.
    if (newGeometry.width() != oldGeometry.width()) relayout();
}

void HeardWords::relayout() {
    double height = 0;
    layout_ = layout(card_ ? card_->runs() : std::vector<ListenerCard::Run>{}, font(), width(), &height);
    setImplicitHeight(height);
    update();
}

void HeardWords::paint(QPainter* painter) {
    if (layout_) layout_->draw(painter, QPointF(0, 0));
}

}  // namespace vantorelle
