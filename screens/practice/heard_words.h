#pragma once

// HeardWords: the words a listener heard as one flowing text, laid out here with QTextLayout and painted: each word in
// its run's colour, the missed ones with a dotted underline, wrapped at the item's width with 4 points between lines.
// Its implicit height follows its width.
//
//     HeardWords { card: root.card; width: parent.width }

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QTextLayout>
#include <memory>
#include <vector>

#include "screens/practice/listener_card.h"

namespace vantorelle {

class HeardWords : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(vantorelle::ListenerCard* card READ card WRITE setCard NOTIFY cardChanged)

public:
    static constexpr double kLineSpacing = 4;

    // The runs' text and formats in `font`, broken into lines `width` wide and placed one under another; `height`
    // gets the height they take (one empty line's for no words).
    static std::unique_ptr<QTextLayout> layout(const std::vector<ListenerCard::Run>& runs, const QFont& font,
                                               double width, double* height = nullptr);
    // Atkinson Hyperlegible at 14.
    static QFont font();

    explicit HeardWords(QQuickItem* parent = nullptr);

    ListenerCard* card() const { return card_; }
    void setCard(ListenerCard* card);

    void paint(QPainter* painter) override;

signals:
    void cardChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void relayout();

    QPointer<ListenerCard> card_;
    QMetaObject::Connection cardConnection_;
    std::unique_ptr<QTextLayout> layout_;
};

}  // namespace vantorelle
