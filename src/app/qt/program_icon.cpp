/*
 * Paints the program's icon with QPainter at run time. DrawIcon draws one square pixmap of a given
 * side, and ProgramIcon gathers five sizes into one QIcon so Qt can choose the closest for each
 * place it is shown.
 */
#include "app/qt/program_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace kestrova {
namespace {

QPixmap DrawIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Every coordinate below is a fraction of s, so each size draws the same shape; at 32, for
  // example, the margin is 2 and the corner radius 6.4.
  const qreal s = size;

  // The tile: the course list's violet, lighter at the top.
  QLinearGradient gradient(0, 0, 0, s);
  gradient.setColorAt(0, QColor(132, 100, 246));
  gradient.setColorAt(1, QColor(70, 34, 196));
  const qreal margin = s / 16;
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(QRectF(margin, margin, s - 2 * margin, s - 2 * margin), s / 5, s / 5);

  // The arrow.
  QPainterPath arrow;
  arrow.moveTo(s * 0.42, s * 0.18);
  arrow.lineTo(s * 0.58, s * 0.18);
  arrow.lineTo(s * 0.58, s * 0.46);
  arrow.lineTo(s * 0.74, s * 0.46);
  arrow.lineTo(s * 0.50, s * 0.70);
  arrow.lineTo(s * 0.26, s * 0.46);
  arrow.lineTo(s * 0.42, s * 0.46);
  arrow.closeSubpath();
  painter.setBrush(Qt::white);
  painter.drawPath(arrow);

  // The tray under it.
  QPen pen(Qt::white);
  pen.setWidthF(s / 11);
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  QPainterPath tray;
  // The tray's sides rise from 0.80 to 0.66, so the arrow's tip at 0.70 sits inside the tray.
  tray.moveTo(s * 0.22, s * 0.66);
  tray.lineTo(s * 0.22, s * 0.80);
  tray.lineTo(s * 0.78, s * 0.80);
  tray.lineTo(s * 0.78, s * 0.66);
  painter.drawPath(tray);
  return pixmap;
}

}  // namespace

QIcon ProgramIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64}) icon.addPixmap(DrawIcon(size));
  return icon;
}

}  // namespace kestrova
