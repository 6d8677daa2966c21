/*
 * Draws weekly averages as a line with markers over a baseline and two dashed references, at 70%
 * and 90%. drawing() works out all the geometry without a painter and paintChart() only strokes
 * what it returns, so a change of layout belongs in the former. New values and a new size each ask
 * for a repaint, which computes the geometry afresh.
 */
#include "screens/practice/progress_chart.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

#include "app/design/design_tokens.h"
#include "screens/practice/screen_font.h"

namespace vantorelle {

namespace {

// Room between the empty text and the lines around it.
constexpr double kEmptyMargin = 6;

}  // namespace

// Painter coordinates grow downwards, so 100 lands at kInset, 0 at h - kInset and 50 at h / 2.
// Values outside 0 to 100 are held at the nearer edge.
double ProgressChart::y(double v, double h) {
    const double clamped = std::clamp(v, 0.0, 100.0);
    return kInset + (h - 2 * kInset) * (1 - clamped / 100);
}

ProgressChart::Drawing ProgressChart::drawing(const Weekly& weekly, double w, double h) {
    Drawing d;
    const double zero = y(0, h);
    d.baseline = QLineF(kGutter, zero, w, zero);
    for (const int v : {70, 90}) {
        const double at = y(v, h);
        // The label's box is 16 high, centred on its line, and ends 6 short of the gutter's edge.
        d.references.push_back(
            {v, QLineF(kGutter, at, w, at), QRectF(0, at - 8, kGutter - 6, 16), QString::number(v) + u'%'});
    }
    // Weeks without a value add no point, but x() still gets the week's own index, so the others
    // keep their places. Values at weeks 0, 1 and 4 make three points, and the second segment
    // spans the gap.
    for (size_t i = 0; i < weekly.size(); ++i)
        if (weekly[i]) d.points.emplace_back(x(static_cast<int>(i), w), y(static_cast<double>(*weekly[i]), h));
    if (d.points.empty()) d.emptyText = QStringLiteral("Your progress line draws itself as you practice.");
    const double top = y(70, h) + kEmptyMargin;
    // The text sits between the 70% line and the baseline. With those at 40 and 100, top is 46 and
    // the height 100 - 6 - 46 = 48; the maxima keep a very small item from getting a negative
    // size.
    d.emptyBox = QRectF(kGutter, top, std::max(0.0, w - kGutter), std::max(0.0, zero - kEmptyMargin - top));
    return d;
}

QFont ProgressChart::labelFont() {
    return screenFont(DS::bodyFamily, 10);
}

QFont ProgressChart::emptyFont() {
    return screenFont(DS::bodyFamily, 12);
}

ProgressChart::ProgressChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void ProgressChart::setWeekly(const Weekly& weekly) {
    if (weekly == weekly_) return;
    weekly_ = weekly;
    update();
    emit weeklyChanged();
}

void ProgressChart::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A mere move leaves the painted content valid, so only a new size repaints.
    if (newGeometry.size() != oldGeometry.size()) update();
}

void ProgressChart::paint(QPainter* painter) {
    paintChart(*painter, weekly_, width(), height());
}

void ProgressChart::paintChart(QPainter& painter, const Weekly& weekly, double w, double h) {
    const Drawing d = drawing(weekly, w, h);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(DS::hairline(), 1));
    painter.drawLine(d.baseline);

    QPen dashed(DS::hairline(), 1);
    dashed.setDashPattern({2, 4});  // in pen widths: 2 on, 4 off at a width of 1
    // The default square cap would add half a pen width to both ends of a dash, turning 2 on and 4
    // off into 3 and 3.
    dashed.setCapStyle(Qt::FlatCap);
    painter.setFont(labelFont());
    for (const Reference& ref : d.references) {
        painter.setPen(dashed);
        painter.drawLine(ref.line);
        painter.setPen(DS::grey400());
        painter.drawText(ref.labelBox, Qt::AlignRight | Qt::AlignVCenter, ref.label);
    }

    const double r = kMarkerDiameter / 2;
    // A single point has nothing to join and shows as a marker alone.
    if (d.points.size() >= 2) {
        QPen line(DS::teal400(), 1.5);
        line.setJoinStyle(Qt::RoundJoin);
        line.setCapStyle(Qt::RoundCap);
        painter.setPen(line);
        for (size_t i = 1; i < d.points.size(); ++i) painter.drawLine(d.points[i - 1], d.points[i]);
    }
    // An outline would make the markers wider than kMarkerDiameter.
    painter.setPen(Qt::NoPen);
    painter.setBrush(DS::teal400());
    for (const QPointF& p : d.points) painter.drawEllipse(p, r, r);

    if (d.emptyText) {
        painter.setPen(DS::grey400());
        painter.setFont(emptyFont());
        painter.drawText(d.emptyBox, Qt::AlignCenter | Qt::TextWordWrap, *d.emptyText);
    }
}

QVariantList ProgressChart::weeklyForScreens() const {
    QVariantList list;
    for (const auto& v : weekly_) list.append(v ? QVariant(static_cast<qlonglong>(*v)) : QVariant());
    return list;
}

void ProgressChart::setWeeklyForScreens(const QVariantList& weekly) {
    Weekly values;
    // Undefined and null entries from QML become weeks without a value and keep their place in the
    // list.
    for (const QVariant& v : weekly)
        values.push_back(v.isValid() && !v.isNull() ? std::optional<int64_t>(v.toLongLong()) : std::nullopt);
    setWeekly(values);
}

}  // namespace vantorelle
