#pragma once

#include <QIcon>

class QPainter;
class QRectF;

// The program's pictures, drawn as vector graphics at whatever size and pixel ratio they are
// shown, so that they stay sharp at every display scaling.

// A red circular close mark with a white cross: the icon of every search tab.
QIcon CloseMarkIcon();
// A database symbol (a stack of discs).
QIcon DatabaseIcon();
// The program symbol: a double helix in a round badge.
QIcon ProgramIcon();

// Paints the program symbol into aRect.
void PaintProgramSymbol(QPainter& aPainter, const QRectF& aRect);
