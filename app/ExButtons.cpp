#include "app/ExButtons.h"

#include <QFontMetrics>
#include <QPainter>

namespace {

const QColor RedFace(219, 0, 22);
const QColor BlueGreyFace(103, 169, 187);
const QColor DisabledFace(150, 160, 170);

} // namespace

TButton::TButton(QWidget* Parent)
    : TButton(QString(), Parent)
{ }

TButton::TButton(const QString& Caption, QWidget* Parent)
    : QPushButton(Caption, Parent)
{
    setCursor(Qt::PointingHandCursor);
}

QColor TButton::FaceColour(const QString& Caption)
{
    return Caption == QStringLiteral("<") ? BlueGreyFace : RedFace;
}

QPoint TButton::CaptionOrigin(const QRect& R, const QSize& TextSize)
{
    // Integer division truncates toward zero, also for a negative difference.
    return { R.left() + (R.width() - TextSize.width()) / 2,
             R.top() + (R.height() - TextSize.height()) / 2 };
}

void TButton::paintEvent(QPaintEvent*)
{
    QPainter Painter(this);
    const QRect R = rect();
    // The face filled with the brush colour and outlined by a one-pixel white line
    // along the innermost pixels of the button.
    Painter.setPen(QPen(Qt::white, 0));
    // A disabled button (SEND during a send) shows a grey face, so that it does not look
    // clickable.
    Painter.setBrush(isEnabled() ? FaceColour(text()) : DisabledFace);
    Painter.drawRect(R.adjusted(0, 0, -1, -1));

    Painter.setFont(font());
    Painter.setPen(Qt::white);
    const QFontMetrics Metrics(font());
    const QSize TextSize(Metrics.horizontalAdvance(text()), Metrics.height());
    const QPoint Origin = CaptionOrigin(R, TextSize);
    Painter.drawText(Origin.x(), Origin.y() + Metrics.ascent(), text());

    if (hasFocus()) {
        // The dotted focus rectangle inverts what lies under it, over the outline.
        Painter.setCompositionMode(QPainter::RasterOp_SourceXorDestination);
        Painter.setPen(QPen(Qt::white, 0, Qt::DotLine));
        Painter.setBrush(Qt::NoBrush);
        Painter.drawRect(R.adjusted(0, 0, -1, -1));
    }
}
