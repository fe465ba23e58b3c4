// "Kontaktinformation auswählen": the small window that lets the user pick one number of a
// dropped contact card that has several fax numbers or none.
#pragma once

#include <string>

#include "client/ui/contact_drop.h"

class QWidget;

namespace kd::ui {

constexpr const char kChooserWindowName[] = "hv_contacts_select_item_class";
constexpr int kChooserListId = 1001;
constexpr int kChooserCancelId = 2;
constexpr int kChooserNameId = 1002;
constexpr int kChooserClientWidth = 312;
constexpr int kChooserClientHeight = 264;

// Shows the card's numbers (ChooserNumbers) modally over `owner`, which takes no input
// meanwhile. True with the clicked number in `chosen`; false after "Abbrechen", Escape or the
// close box.
bool ChooseCardNumber(QWidget* owner, const DroppedCard& card, std::string& chosen);

}  // namespace kd::ui
