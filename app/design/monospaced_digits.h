#pragma once

// MonospacedDigits: a line of plain text whose digits each sit in a cell as wide as the font's widest digit, so a
// figure that changes ("512 ms", "1500 ms") keeps its width while the other characters keep their own.
//
//     MonospacedDigits { text: widget.latencyText; font.family: DS.bodyFamily; font.pointSize: DS.pt(13) }

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>
#include <QString>

namespace vantorelle {

class MonospacedDigits : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit MonospacedDigits(QQuickItem* parent = nullptr);

    // The width each character of `text` takes in `font`: digits the widest digit's advance, the rest their own.
    static QList<qreal> advances(const QString& text, const QFont& font);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    const QFont& font() const { return font_; }
    void setFont(const QFont& font);
    const QColor& color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void fontChanged();
    void colorChanged();

private:
    void relayout();

    QString text_;
    QFont font_;
    QColor color_ = Qt::black;
};

}  // namespace vantorelle
