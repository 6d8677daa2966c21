#pragma once

// ProgressChart: the weekly average scores of the last eight weeks as a small line chart, painted with QPainter. A
// point for each week that has a value, joined by a line, over a baseline and dashed reference lines at 70% and 90%;
// without any point, a line of text instead.
//
//     ProgressChart { weekly: view.weekly; chartHeight: 150; width: parent.width
//                     y: -overflowTop; height: chartHeight + overflowTop + overflowBottom }
//
// Scores are placed by y(v), which does not clamp: a week under 40 sits below the chart and one over 100 above it.
// So that such a point shows, the item paints beyond its chart by overflowTop and overflowBottom (at most
// kMaxOverflow each: a score far outside 0 to 100 is placed where nobody sees it rather than on a huge texture).

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QLineF>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantList>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantorelle {

class ProgressChart : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList weekly READ weeklyForScreens WRITE setWeeklyForScreens NOTIFY weeklyChanged)
    Q_PROPERTY(double chartHeight READ chartHeight WRITE setChartHeight NOTIFY chartHeightChanged)
    Q_PROPERTY(double overflowTop READ overflowTop NOTIFY overflowChanged)
    Q_PROPERTY(double overflowBottom READ overflowBottom NOTIFY overflowChanged)

public:
    using Weekly = std::vector<std::optional<int64_t>>;

    static constexpr double kMarkerDiameter = 7;
    static constexpr double kMaxOverflow = 300;

    // Where week i of eight sits across a chart w wide: the middle of its column.
    static double x(int i, double w) { return (i + 0.5) * w / 8; }
    // Where a score sits down a chart h high: 40 on the bottom edge, 100 on the top edge, not clamped.
    static double y(double v, double h) { return h * (1 - (v - 40) / 60); }

    // What one draw puts where, in the chart's own coordinates (0, 0 its top-left corner).
    struct Reference {
        int value = 0;    // 70 or 90
        QLineF line;      // across the chart at y(value), dashed 2 on 4 off
        QPointF labelAt;  // the label's top-left corner: the left edge, y(value) - 14
        QString label;    // "70%"
    };
    struct Drawing {
        QLineF baseline;
        std::vector<Reference> references;
        std::vector<QPointF> points;  // one marker each; the line joins them when there are two or more
        std::optional<QString> emptyText;
    };
    static Drawing drawing(const Weekly& weekly, double w, double h);

    explicit ProgressChart(QQuickItem* parent = nullptr);

    const Weekly& weekly() const { return weekly_; }
    void setWeekly(const Weekly& weekly);
    double chartHeight() const { return chartHeight_; }
    void setChartHeight(double height);
    double overflowTop() const { return overflowTop_; }
    double overflowBottom() const { return overflowBottom_; }

    void paint(QPainter* painter) override;
    // Paints the chart w × h with its top-left corner at the painter's origin.
    static void paintChart(QPainter& painter, const Weekly& weekly, double w, double h);

signals:
    void weeklyChanged();
    void chartHeightChanged();
    void overflowChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QVariantList weeklyForScreens() const;
    void setWeeklyForScreens(const QVariantList& weekly);
    void updateOverflow();

    Weekly weekly_;
    double chartHeight_ = 150;
    double overflowTop_ = 0;
    double overflowBottom_ = 0;
};

}  // namespace vantorelle
