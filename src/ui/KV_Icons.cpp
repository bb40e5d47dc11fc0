/*
 * Builds the program's icons from painting functions. Each icon wraps a function in an icon engine
 * that paints it afresh at the size Qt asks for, dims it for the disabled mode, and fits it into
 * the centred square of the area. Pixmap requests run through the same paint onto a transparent
 * pixmap, so both paths give the same picture. The painting functions take every size as a
 * fraction of the rectangle, so each picture scales with its icon.
 */
#include "ui/KV_Icons.h"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <cmath>
#include <functional>
#include <numbers>

namespace {

using TPaintFunction = std::function<void(QPainter&, const QRectF&)>;

// Renders a picture on demand: Qt asks for pixmaps in device pixels, so every scaling gets its
// own sharp rendering instead of a scaled bitmap.
class TPaintedIconEngine : public QIconEngine
{
public:
    explicit TPaintedIconEngine(TPaintFunction aPaint)
        : fPaint(std::move(aPaint))
    {
    }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        // Saved and restored so that the antialiasing and opacity set here do not stay on the
        // caller's painter.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (mode == QIcon::Disabled) {
            painter->setOpacity(0.4);
        }
        // Square pictures stay square in a wide or tall area.
        const qreal side = std::min(rect.width(), rect.height());
        // E.g. a 32×20 area gives side 20 and a square 6 units in from the left, flush with the
        // top.
        const QRectF square(rect.x() + (rect.width() - side) / 2,
                            rect.y() + (rect.height() - side) / 2, side, side);
        fPaint(*painter, square);
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap picture(size);
        // A new pixmap's contents are undefined, so it is cleared first; otherwise the corners
        // around the round shapes would show leftover pixels.
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return picture;
    }

    // The copy gets its own copy of the painting function and so paints the same picture.
    QIconEngine* clone() const override { return new TPaintedIconEngine(fPaint); }

private:
    TPaintFunction fPaint;
};

void PaintCloseMark(QPainter& aPainter, const QRectF& aRect)
{
    // A 6% inset on each side keeps the 6%-wide rim pen, half of which falls outside the ellipse,
    // within the rectangle.
    const QRectF circle = aRect.adjusted(aRect.width() * 0.06, aRect.height() * 0.06,
                                         -aRect.width() * 0.06, -aRect.height() * 0.06);
    aPainter.setPen(QPen(QColor(0x9E, 0x12, 0x12), aRect.width() * 0.06));
    aPainter.setBrush(QColor(0xE0, 0x24, 0x24));
    aPainter.drawEllipse(circle);
    // The cross runs from 32% to 68% of the side; for a 32-unit icon, from about 10.2 to 21.8.
    const qreal inset = aRect.width() * 0.32;
    aPainter.setPen(QPen(Qt::white, aRect.width() * 0.12, Qt::SolidLine, Qt::RoundCap));
    aPainter.drawLine(QPointF(aRect.left() + inset, aRect.top() + inset),
                      QPointF(aRect.right() - inset, aRect.bottom() - inset));
    aPainter.drawLine(QPointF(aRect.right() - inset, aRect.top() + inset),
                      QPointF(aRect.left() + inset, aRect.bottom() - inset));
}

void PaintDatabase(QPainter& aPainter, const QRectF& aRect)
{
    const qreal w = aRect.width() * 0.7;
    const qreal x = aRect.left() + (aRect.width() - w) / 2;
    const qreal discHeight = aRect.height() * 0.18;
    const qreal top = aRect.top() + aRect.height() * 0.1;
    // The bottom disc ends 0.8 of the height below `top`: for a 100-unit square, top 10, discs 18
    // high, body 62, bottom disc 72 to 90.
    const qreal bodyHeight = aRect.height() * 0.8 - discHeight;
    const QColor fill(0x3D, 0x7E, 0xC4);
    const QColor rim(0x1F, 0x4E, 0x86);
    aPainter.setPen(QPen(rim, std::max<qreal>(1.0, aRect.width() * 0.04)));
    QPainterPath body;
    // The outline runs down the left side, around the lower half of the bottom disc (arcTo takes
    // degrees), and up the right side; the closing line across the top is hidden by the top disc
    // drawn last.
    body.moveTo(x, top + discHeight / 2);
    body.lineTo(x, top + discHeight / 2 + bodyHeight);
    body.arcTo(QRectF(x, top + bodyHeight, w, discHeight), 180, 180);
    body.lineTo(x + w, top + discHeight / 2);
    body.closeSubpath();
    aPainter.setBrush(fill);
    aPainter.drawPath(body);
    // The bands between the discs.
    aPainter.setBrush(Qt::NoBrush);
    for (int band = 1; band <= 2; ++band) {
        const qreal y = top + bodyHeight * band / 3;
        // drawArc takes sixteenths of a degree; each band is the lower half of a disc at one and
        // two thirds of the body's height.
        aPainter.drawArc(QRectF(x, y, w, discHeight), 180 * 16, 180 * 16);
    }
    aPainter.setBrush(fill.lighter(135));
    aPainter.drawEllipse(QRectF(x, top, w, discHeight));
}

} // namespace

void PaintProgramSymbol(QPainter& aPainter, const QRectF& aRect)
{
    aPainter.save();
    aPainter.setRenderHint(QPainter::Antialiasing);
    QRadialGradient badge(aRect.center(), aRect.width() / 2);
    badge.setColorAt(0, QColor(0x1E, 0x5A, 0xA8));
    badge.setColorAt(1, QColor(0x06, 0x1C, 0x4A));
    aPainter.setPen(QPen(QColor(0xDD, 0xE6, 0xF5), aRect.width() * 0.03));
    aPainter.setBrush(badge);
    // A margin equal to the pen width keeps the border stroke inside aRect.
    const qreal margin = aRect.width() * 0.03;
    aPainter.drawEllipse(aRect.adjusted(margin, margin, -margin, -margin));

    // Two strands of a helix, drawn as sine curves half a turn apart, joined by base pairs.
    const qreal left = aRect.left() + aRect.width() * 0.2;
    const qreal right = aRect.right() - aRect.width() * 0.2;
    const qreal mid = aRect.center().y();
    const qreal amplitude = aRect.height() * 0.2;
    const int steps = 64;
    auto strandY = [&](qreal t, qreal phase) {
        // 1.25 turns across the width; a phase of pi mirrors the second strand about the middle
        // line, so the rungs join points of equal x.
        return mid + amplitude * std::sin(t * 2 * std::numbers::pi * 1.25 + phase);
    };
    aPainter.setPen(QPen(QColor(0xB8, 0xC8, 0xE0), aRect.width() * 0.025));
    // Nine rungs at t = 0.1 … 0.9, drawn before the strands so that the strands cover their ends.
    for (int rung = 1; rung < 10; ++rung) {
        const qreal t = rung / 10.0;
        const qreal x = left + (right - left) * t;
        aPainter.drawLine(QPointF(x, strandY(t, 0)), QPointF(x, strandY(t, std::numbers::pi)));
    }
    const QColor strandColor[2] = {QColor(0xFF, 0xA6, 0x2B), QColor(0x4F, 0xE3, 0xC1)};
    for (int strand = 0; strand < 2; ++strand) {
        QPainterPath path;
        for (int i = 0; i <= steps; ++i) {
            const qreal t = static_cast<qreal>(i) / steps;
            const QPointF point(left + (right - left) * t, strandY(t, strand * std::numbers::pi));
            if (i == 0) {
                path.moveTo(point);
            } else {
                path.lineTo(point);
            }
        }
        aPainter.setPen(
            QPen(strandColor[strand], aRect.width() * 0.06, Qt::SolidLine, Qt::RoundCap));
        aPainter.setBrush(Qt::NoBrush);
        aPainter.drawPath(path);
    }
    aPainter.restore();
}

QIcon CloseMarkIcon()
{
    // The icon takes ownership of the engine made here.
    return QIcon(new TPaintedIconEngine(&PaintCloseMark));
}

QIcon DatabaseIcon()
{
    return QIcon(new TPaintedIconEngine(&PaintDatabase));
}

QIcon ProgramIcon()
{
    return QIcon(new TPaintedIconEngine(&PaintProgramSymbol));
}
