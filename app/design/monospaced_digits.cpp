/*
 * Lays out and paints one line of text with every digit in an equally wide cell. `advances` is the
 * single source of widths: `relayout` sums them into the implicit size, and `paint` steps through
 * them to place the characters. A change of text or font therefore goes through `relayout`, while
 * a change of colour needs only a repaint.
 */
#include "app/design/monospaced_digits.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <numeric>

namespace vantorelle {

MonospacedDigits::MonospacedDigits(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    relayout();
}

// If the widest digit is 8 wide and "1" only 5, "11" still takes 16. The list has one width per
// character of the text, which `paint` relies on when it indexes it.
QList<qreal> MonospacedDigits::advances(const QString& text, const QFont& font) {
    const QFontMetricsF metrics(font);
    qreal cell = 0;
    for (char digit = '0'; digit <= '9'; ++digit) cell = std::max(cell, metrics.horizontalAdvance(QChar(digit)));
    QList<qreal> widths;
    widths.reserve(text.size());
    for (const QChar c : text) widths.append(c.isDigit() ? cell : metrics.horizontalAdvance(c));
    return widths;
}

void MonospacedDigits::setText(const QString& text) {
    // An unchanged value ends here, which spares a layout and keeps bindings from being notified
    // for nothing.
    if (text == text_) return;
    text_ = text;
    relayout();
    emit textChanged();
}

void MonospacedDigits::setFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    relayout();
    emit fontChanged();
}

void MonospacedDigits::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    update();
    emit colorChanged();
}

void MonospacedDigits::relayout() {
    const QList<qreal> widths = advances(text_, font_);
    // Empty text gives width 0 but still the height of one line.
    setImplicitSize(std::accumulate(widths.begin(), widths.end(), qreal(0)), QFontMetricsF(font_).height());
    update();
}

void MonospacedDigits::paint(QPainter* painter) {
    painter->setFont(font_);
    painter->setPen(color_);
    const QList<qreal> widths = advances(text_, font_);
    // Centres the line vertically when the item is taller than the font.
    const qreal top = (height() - QFontMetricsF(font_).height()) / 2;
    qreal x = 0;
    for (qsizetype i = 0; i < text_.size(); ++i) {
        const QRectF cell(x, top, widths[i], QFontMetricsF(font_).height());
        // Drawn one character at a time and never parsed: markup in the text stays as typed.
        painter->drawText(cell, Qt::AlignCenter, QString(text_.at(i)));
        x += widths[i];
    }
}

}  // namespace vantorelle
