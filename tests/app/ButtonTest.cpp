/*
 * Paints TButton into images and checks the pixels, after pinning down its two static helpers,
 * CaptionOrigin and FaceColour, on plain values. The rendering tests take their expected colours
 * and positions from those same helpers. They call EnsureApplication before making a widget, since
 * Qt needs its application object first, and give each button a fixed size so that the pixel
 * coordinates hold.
 */
#include "AppTestSupport.h"
#include "app/ExButtons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QWidget>

using namespace AppTest;

namespace {

// The second family stands in where the first is not installed. A size in pixels, not points,
// keeps the text independent of the screen's resolution.
QFont CaptionFont()
{
    QFont Font;
    Font.setFamilies({ QStringLiteral("Verdana"), QStringLiteral("DejaVu Sans") });
    Font.setPixelSize(11);
    Font.setBold(true);
    return Font;
}

// Grabbing paints the widget even when it was never shown. The fixed 32-bit format lets two images
// be compared and pixels be read alike on any platform.
QImage Render(TButton& Button)
{
    return Button.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The threshold lets slightly blended glyph edges count as white, while neither face colour
// passes: the red one has green 0, the blue-grey one red 103.
bool IsWhite(QRgb Pixel)
{
    return qRed(Pixel) > 200 && qGreen(Pixel) > 200 && qBlue(Pixel) > 200;
}

} // namespace

TEST(Buttons, CaptionOriginIsCentredWithTruncatingDivision)
{
    struct TCase
    {
        QRect R;
        QSize Text;
        QPoint Origin;
    };
    // The origin includes the rectangle's own corner: in the second case x is 10 + 43 / 2 = 31 and
    // y is 5 + 6 / 2 = 8.
    const TCase Cases[] = {
        { { 0, 0, 113, 20 }, { 70, 13 }, { 21, 3 } }, // 43 / 2 = 21
        { { 10, 5, 113, 20 }, { 70, 14 }, { 31, 8 } },
        { { 0, 0, 10, 20 }, { 15, 13 }, { -2, 3 } }, // -5 / 2 = -2, not -3
        { { 0, 0, 25, 22 }, { 25, 22 }, { 0, 0 } },
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(TButton::CaptionOrigin(Case.R, Case.Text), Case.Origin);
}

TEST(Buttons, FaceColourByCaption)
{
    const QColor Red(219, 0, 22), BlueGrey(103, 169, 187);
    // Only the exact caption gets the second colour; the list below rules out a match by prefix or
    // after trimming.
    EXPECT_EQ(TButton::FaceColour(QStringLiteral("<")), BlueGrey);
    for (const char* Caption : { "<<", " <", "", "ENVOYER", "..." })
        EXPECT_EQ(TButton::FaceColour(QString::fromUtf8(Caption)), Red) << Caption;
}

TEST(Buttons, RenderedFaceOutlineAndCaption)
{
    EnsureApplication();
    for (const char* Caption : { "ENVOYER", "<" }) {
        SCOPED_TRACE(Caption);
        TButton Button(QString::fromUtf8(Caption));
        Button.setFont(CaptionFont());
        Button.resize(113, 20);
        const QImage Image = Render(Button);
        ASSERT_EQ(Image.size(), QSize(113, 20));
        const QColor Face = TButton::FaceColour(Button.text());

        // One-pixel white outline, the face inside it.
        for (int X = 0; X < 113; ++X) {
            EXPECT_TRUE(IsWhite(Image.pixel(X, 0))) << X;
            EXPECT_TRUE(IsWhite(Image.pixel(X, 19))) << X;
        }
        for (int Y = 0; Y < 20; ++Y) {
            EXPECT_TRUE(IsWhite(Image.pixel(0, Y))) << Y;
            EXPECT_TRUE(IsWhite(Image.pixel(112, Y))) << Y;
        }
        EXPECT_EQ(QColor(Image.pixel(1, 1)), Face);
        EXPECT_EQ(QColor(Image.pixel(5, 10)), Face);
        EXPECT_EQ(QColor(Image.pixel(111, 18)), Face);

        // The caption is white and starts where the centred text begins.
        const QFontMetrics Metrics(Button.font());
        const QSize TextSize(Metrics.horizontalAdvance(Button.text()), Metrics.height());
        const QPoint Origin = TButton::CaptionOrigin(Button.rect(), TextSize);
        int Left = -1, Right = -1, Top = -1;
        // The scan leaves out the outline, which is white too. Columns come in rising order, so
        // the first hit is Left and the last one Right, but Top needs a minimum because a later
        // column may reach higher.
        for (int X = 1; X < 112; ++X) {
            for (int Y = 1; Y < 19; ++Y) {
                if (!IsWhite(Image.pixel(X, Y)))
                    continue;
                if (Left < 0)
                    Left = X;
                Right = X;
                if (Top < 0 || Y < Top)
                    Top = Y;
            }
        }
        ASSERT_GE(Left, 0) << "no caption drawn";
        EXPECT_GE(Left, Origin.x());
        EXPECT_LE(Left, Origin.x() + 2);
        EXPECT_LT(Right, Origin.x() + TextSize.width());
        EXPECT_GE(Top, Origin.y());
        // Centred: as much face on the left of the caption as on its right, within a pixel
        // or two of the glyphs' side bearings.
        EXPECT_NEAR(Left - 1, 111 - Right, 3);
    }
}

TEST(Buttons, SameLookPressedOrDefaultGreyWhenDisabledAndAHandCursor)
{
    EnsureApplication();
    TButton Button(QStringLiteral("ENREGISTRER"));
    Button.setFont(CaptionFont());
    Button.resize(113, 20);
    const QImage Normal = Render(Button);
    Button.setDown(true);
    EXPECT_EQ(Render(Button), Normal);
    // Released first, so that the next image shows the default state alone.
    Button.setDown(false);
    Button.setDefault(true);
    EXPECT_EQ(Render(Button), Normal);
    Button.setEnabled(false);
    const QImage Disabled = Render(Button);
    EXPECT_NE(Disabled, Normal);
    EXPECT_EQ(QColor(Disabled.pixel(3, 3)), QColor(150, 160, 170));
    EXPECT_EQ(Button.cursor().shape(), Qt::PointingHandCursor);
}

TEST(Buttons, FocusedButtonShowsTheFocusRectangle)
{
    EnsureApplication();
    QWidget Window;
    Window.resize(200, 60);
    auto* First = new TButton(QStringLiteral("A"), &Window);
    auto* Second = new TButton(QStringLiteral("B"), &Window);
    First->setGeometry(0, 0, 113, 20);
    Second->setGeometry(0, 30, 113, 20);
    Window.show();
    QApplication::setActiveWindow(&Window);
    // Focus goes to the other button first, so that the reference image surely shows First without
    // it.
    Second->setFocus();
    PumpEvents(20);
    const QImage Unfocused = Render(*First);
    First->setFocus();
    PumpEvents(20);
    if (!First->hasFocus())
        GTEST_SKIP() << "the platform gives no focus";
    const QImage Focused = Render(*First);
    // The dotted rectangle lies over the outline: some of its pixels are no longer white,
    // while the middle of the face stays as it was.
    int Changed = 0;
    for (int X = 0; X < 113; ++X)
        Changed += Focused.pixel(X, 0) != Unfocused.pixel(X, 0);
    // A dotted line changes many pixels of the top row but not all 113, as a solid one would.
    EXPECT_GT(Changed, 20);
    EXPECT_LT(Changed, 113);
    EXPECT_EQ(Focused.pixel(56, 2), Unfocused.pixel(56, 2));
}
