// The window's flat push buttons: a coloured face, a white outline, a white caption.
#pragma once

#include <QColor>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QSize>

// A push button that draws itself: red face (blue-grey for the caption "<", grey when
// disabled), one-pixel white outline, the caption in white centred in the button's font,
// the focus rectangle when focused, and the same look whether pressed or default.
class TButton : public QPushButton
{
public:
    explicit TButton(QWidget* Parent = nullptr);
    explicit TButton(const QString& Caption, QWidget* Parent = nullptr);

    // The face colour for a caption.
    static QColor FaceColour(const QString& Caption);
    // Where a caption of TextSize starts in R: centred, each half truncated toward zero,
    // so a caption wider than the button starts left of it.
    static QPoint CaptionOrigin(const QRect& R, const QSize& TextSize);

protected:
    void paintEvent(QPaintEvent* Event) override;
};
