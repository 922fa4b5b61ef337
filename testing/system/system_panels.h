// What a person does in tavro_test's panels: a signature, an evaluation,
// a resource upload (see Player in system_play.h).
#ifndef TAVRO_SYSTEM_PANELS_H
#define TAVRO_SYSTEM_PANELS_H

#include "system_play.h"

#include <QString>

#include <functional>

class QWidget;

namespace sysbed {

// One signature with echo. during(echo window) runs while the signature is
// drawn (once every pen event has been drawn). The image is saved to
// image_path through the result dialog. True when it was shown and saved.
bool playSignature(Player& player, const QString& image_path,
                   const std::function<void(QWidget*)>& during);
// One evaluation with the first evaluation style the terminal holds;
// during() runs once its busy dialog is up. The last line the panel shows.
QString playEvaluation(Player& player, const std::function<void()>& during = nullptr);
// One upload of file (type 1) through the resource panel's add dialog; the
// dialog's status text after the reply ("exec return 0").
QString playUpload(Player& player, const QString& file);

} // namespace sysbed

#endif
