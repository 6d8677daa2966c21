#pragma once

// ProgressChart: the weekly average scores of the last eight weeks as a small line chart, painted with QPainter. A
// point for each week that has a value, joined by a line, over a baseline at 0% and dashed reference lines at 70% and
// 90% whose labels stand in a gutter on the left; without any point, a line of text instead.
//
//     ProgressChart { weekly: view.weekly; width: parent.width; height: 150 }
//
// Everything it draws stays inside the item: scores are placed on a scale from 0 to 100 inset by a marker's radius,
// and a score outside that range (a history written by something else) is drawn at the nearer edge.

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QLineF>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QRectF>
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

public:
    using Weekly = std::vector<std::optional<int64_t>>;

    static constexpr double kMarkerDiameter = 7;
    // The labels' column: "90%" in the labels' font with room to spare, so no line runs through a label.
    static constexpr double kGutter = 34;
    // Between the plot's edges and the 100% and 0% lines: a marker there stays whole.
    static constexpr double kInset = kMarkerDiameter / 2 + 1;

    // Where week i of eight sits across a chart w wide: the middle of its column, right of the labels' gutter.
    static double x(int i, double w) { return kGutter + (i + 0.5) * (w - kGutter) / 8; }
    // Where a score sits down a chart h high: 100 at kInset, 0 at h - kInset; outside 0 to 100, at the nearer one.
    static double y(double v, double h);

    // What one draw puts where, in the chart's own coordinates (0, 0 its top-left corner).
    struct Reference {
        int value = 0;    // 70 or 90
        QLineF line;      // from the gutter to the right edge at y(value), dashed 2 on 4 off
        QRectF labelBox;  // the gutter's width, centred on the line: the label is drawn right-aligned inside it
        QString label;    // "70%"
    };
    struct Drawing {
        QLineF baseline;  // at y(0), from the gutter to the right edge
        std::vector<Reference> references;
        std::vector<QPointF> points;  // one marker each; the line joins them when there are two or more
        std::optional<QString> emptyText;
        QRectF emptyBox;  // where the empty text is centred: between the 70% line and the baseline, clear of both
    };
    static Drawing drawing(const Weekly& weekly, double w, double h);
    // The labels' font and the empty text's.
    static QFont labelFont();
    static QFont emptyFont();

    explicit ProgressChart(QQuickItem* parent = nullptr);

    const Weekly& weekly() const { return weekly_; }
    void setWeekly(const Weekly& weekly);

    void paint(QPainter* painter) override;
    // Paints the chart w × h with its top-left corner at the painter's origin.
    static void paintChart(QPainter& painter, const Weekly& weekly, double w, double h);

signals:
    void weeklyChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    QVariantList weeklyForScreens() const;
    void setWeeklyForScreens(const QVariantList& weekly);

    Weekly weekly_;
};

}  // namespace vantorelle
