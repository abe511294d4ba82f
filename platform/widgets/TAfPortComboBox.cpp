#include "platform/widgets/TAfPortComboBox.h"

#include "platform/serial/ErrorPath.h"
#include "platform/serial/TAfComPort.h"

#include <exception>

namespace velmor {

TAfPortComboBox::TAfPortComboBox(QWidget* parent) : QComboBox(parent) {
    setEditable(false);
    BuildList();
    connect(this, &QComboBox::activated, this,
            [this](int index) { Guarded([&] { choose(index); }); });
}

void TAfPortComboBox::BuildList() {
    clear();
    const PortMap& map = PortMap::Current();
    for (int number = 1; number <= MaxComPorts; ++number) {
        const PortProbe probe = map.Probe(number);
        if (!probe.Exists())
            continue;
        addItem(QStringLiteral("COM %1").arg(number), number);
        setItemData(count() - 1, probe.Describe(), Qt::ToolTipRole);
    }
    setCurrentIndex(-1);
}

int TAfPortComboBox::SelectedPortNumber() const {
    return currentIndex() < 0 ? 0 : currentData().toInt();
}

int TAfPortComboBox::IndexOfPort(int number) const {
    return findData(number);
}

void TAfPortComboBox::choose(int index) {
    const int number = itemData(index).toInt();
    std::exception_ptr failure;
    if (comPort_) {
        try {
            comPort_->SetComNumber(static_cast<quint16>(number));
            if (!comPort_->Active())
                comPort_->OpenPort();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // The list is built again whether or not the port opened, then the error is shown.
    BuildList();
    const int again = IndexOfPort(number);
    setCurrentIndex(again >= 0 ? again : (count() > 0 ? 0 : -1));
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace velmor
