#include "screens/practice/progress_chart.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>

#include "app/design/design_tokens.h"
#include "screens/practice/screen_font.h"

namespace vantorelle {

namespace {

// The part of p→q between the heights top and bottom; nothing when it lies wholly outside. A score far outside 0 to
// 100 lies far outside the painted area, where the rasterizer's fixed-point coordinates would overflow: the line is
// cut where it leaves the area instead, and keeps its slope.
std::optional<QLineF> withinBand(QPointF p, QPointF q, double top, double bottom) {
    if (p.y() > q.y()) std::swap(p, q);
    if (q.y() < top || p.y() > bottom) return std::nullopt;
    const auto at = [&](double y) {
        const double t = (y - p.y()) / (q.y() - p.y());
        return QPointF(p.x() + t * (q.x() - p.x()), y);
    };
    if (p.y() < top) p = at(top);
    if (q.y() > bottom) q = at(bottom);
    return QLineF(p, q);
}

}  // namespace

ProgressChart::Drawing ProgressChart::drawing(const Weekly& weekly, double w, double h) {
    Drawing d;
    d.baseline = QLineF(0, h - 1, w, h - 1);
    for (const int v : {70, 90}) {
        const double at = y(v, h);
        d.references.push_back({v, QLineF(0, at, w, at), QPointF(0, at - 14), QString::number(v) + u'%'});
    }
    for (size_t i = 0; i < weekly.size(); ++i)
        if (weekly[i]) d.points.emplace_back(x(static_cast<int>(i), w), y(static_cast<double>(*weekly[i]), h));
    if (d.points.empty()) d.emptyText = QStringLiteral("Your progress line draws itself as you practice.");
    return d;
}

ProgressChart::ProgressChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void ProgressChart::setWeekly(const Weekly& weekly) {
    if (weekly == weekly_) return;
    weekly_ = weekly;
    updateOverflow();
    update();
    emit weeklyChanged();
}

void ProgressChart::setChartHeight(double height) {
    if (height == chartHeight_) return;
    chartHeight_ = height;
    updateOverflow();
    update();
    emit chartHeightChanged();
}

void ProgressChart::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size()) update();
}

void ProgressChart::updateOverflow() {
    double top = 0, bottom = 0;
    const double r = kMarkerDiameter / 2;
    for (const QPointF& p : drawing(weekly_, width(), chartHeight_).points) {
        top = std::max(top, r - p.y());
        bottom = std::max(bottom, p.y() + r - chartHeight_);
    }
    top = std::min(top, kMaxOverflow);
    bottom = std::min(bottom, kMaxOverflow);
    if (top == overflowTop_ && bottom == overflowBottom_) return;
    overflowTop_ = top;
    overflowBottom_ = bottom;
    emit overflowChanged();
}

void ProgressChart::paint(QPainter* painter) {
    painter->translate(0, overflowTop_);
    paintChart(*painter, weekly_, width(), chartHeight_);
}

void ProgressChart::paintChart(QPainter& painter, const Weekly& weekly, double w, double h) {
    const Drawing d = drawing(weekly, w, h);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(DS::hairline(), 1));
    painter.drawLine(d.baseline);

    QPen dashed(DS::hairline(), 1);
    dashed.setDashPattern({2, 4});  // in pen widths: 2 on, 4 off at a width of 1
    dashed.setCapStyle(Qt::FlatCap);
    const QFont labelFont = screenFont(DS::bodyFamily, 10);
    for (const Reference& ref : d.references) {
        painter.setPen(dashed);
        painter.drawLine(ref.line);
        painter.setPen(DS::grey400());
        painter.setFont(labelFont);
        painter.drawText(ref.labelAt + QPointF(0, QFontMetricsF(labelFont).ascent()), ref.label);
    }

    const double r = kMarkerDiameter / 2;
    const double top = -kMaxOverflow - r, bottom = h + kMaxOverflow + r;
    if (d.points.size() >= 2) {
        QPen line(DS::teal400(), 1.5);
        line.setJoinStyle(Qt::RoundJoin);
        line.setCapStyle(Qt::RoundCap);
        painter.setPen(line);
        for (size_t i = 1; i < d.points.size(); ++i)
            if (const auto part = withinBand(d.points[i - 1], d.points[i], top, bottom)) painter.drawLine(*part);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(DS::teal400());
    for (const QPointF& p : d.points)
        if (p.y() >= top && p.y() <= bottom) painter.drawEllipse(p, r, r);

    if (d.emptyText) {
        painter.setPen(DS::grey400());
        painter.setFont(screenFont(DS::bodyFamily, 12));
        painter.drawText(QRectF(0, 0, w, h), Qt::AlignCenter, *d.emptyText);
    }
}

QVariantList ProgressChart::weeklyForScreens() const {
    QVariantList list;
    for (const auto& v : weekly_) list.append(v ? QVariant(static_cast<qlonglong>(*v)) : QVariant());
    return list;
}

void ProgressChart::setWeeklyForScreens(const QVariantList& weekly) {
    Weekly values;
    for (const QVariant& v : weekly)
        values.push_back(v.isValid() && !v.isNull() ? std::optional<int64_t>(v.toLongLong()) : std::nullopt);
    setWeekly(values);
}

}  // namespace vantorelle
