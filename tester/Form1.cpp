/*
 * Binds the tester's window to its exchange: button, box, timer and port events go in, and
 * readings, messages and box states come back through callbacks. Connecting opens the port, gives
 * the exchange the module's address and starts the poll timer. From then on ticks send requests,
 * and arriving bytes are handed over to be read as replies.
 */
#include "tester/Form1.h"

#include "platform/serial/ErrorPath.h"
#include "platform/widgets/Application.h"

#include <QSignalBlocker>

namespace velmor::tester {

TForm1::TForm1(QWidget* parent) : TForm(parent), Timer1(new QTimer(this)), Exchange(*AfComPort1) {
    setupUi(this);
    PrepareForm(AfPortComboBox1);
    Timer1->setInterval(TesterExchange::PollPeriodMs);
    // Qt's default coarse timer may be off by 5%, here about 105 ms of the 2100 ms that a reply
    // has before the next tick empties the store.
    Timer1->setTimerType(Qt::PreciseTimer);
    Exchange.DecimalSeparator = LocaleDecimalSeparator().toStdString();
    Exchange.OnReadings = [this](const std::string& humidity, const std::string& temperature) {
        SetCaption(Label3, QString::fromStdString(humidity));
        SetCaption(Label4, QString::fromStdString(temperature));
    };
    Exchange.OnMessage = [this](std::string_view message) {
        SetCaption(Label7,
                   QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
    };
    Exchange.OnBoxChecked = [this](int box, bool checked) { showBox(box, checked); };

    OnEvent(Button1, &QPushButton::clicked, [this] { Button1Click(); });
    // Bound to every change of state, from code as well as from a click.
    OnEvent(CheckBox1, &QCheckBox::toggled, [this] { CheckBox1Click(); });
    OnEvent(CheckBox2, &QCheckBox::toggled, [this] { CheckBox2Click(); });
    OnEvent(Timer1, &QTimer::timeout, [this] { Timer1Timer(); });
    OnEvent(AfComPort1->OnDataRecived,
            [this](QObject*, int count) { AfComPort1DataRecived(count); });
    Guarded([this] { FormCreate(); });
}

void TForm1::FormCreate() {
    if (AfPortComboBox1->count() > 0)
        AfPortComboBox1->setCurrentIndex(0);
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);
}

void TForm1::Button1Click() {
    if (Connected) {
        DisconnectSteps();
        return;
    }
    AfComPort1->SetComNumber(static_cast<quint16>(AfPortComboBox1->SelectedPortNumber()));
    // Raises when the port cannot be opened; the steps below are then skipped, so the window stays
    // disconnected with its choices still enabled.
    AfComPort1->OpenPort();
    CheckBox1->setEnabled(true);
    CheckBox2->setEnabled(true);
    AfPortComboBox1->setEnabled(false);
    ComboBox1->setEnabled(false);
    ComboBox2->setEnabled(false);
    Button1->setText(DisconnectCaption());
    Connected = true;
    // The address is read as hexadecimal, so "10" is module 16; text that does not parse gives 0.
    // It is set before the timer starts, so the first poll, one period later, carries it.
    Exchange.Connect(static_cast<Byte>(ComboBox2->currentText().toUInt(nullptr, 16)));
    Timer1->start();
}

void TForm1::DisconnectSteps() {
    Button1->setText(ConnectCaption());
    AfComPort1->ClosePort();
    Connected = false;
    CheckBox1->setEnabled(false);
    CheckBox2->setEnabled(false);
    AfPortComboBox1->setEnabled(true);
    ComboBox1->setEnabled(true);
    ComboBox2->setEnabled(true);
    // A tick after the port is closed would raise a write error.
    Timer1->stop();
    SetCaption(Label3, QStringLiteral("-"));
    SetCaption(Label4, QStringLiteral("-"));
}

// The box's state changed on the window: the exchange takes it and runs the box's rule.
void TForm1::CheckBox1Click() {
    // Nothing is sent here: the command leaves with the next timer tick.
    Exchange.SetCheckBox1Checked(CheckBox1->isChecked());
}
void TForm1::CheckBox2Click() {
    Exchange.SetCheckBox2Checked(CheckBox2->isChecked());
}

// The exchange set the box: its rule runs there, so the box's own handler must not.
void TForm1::showBox(int box, bool checked) {
    QCheckBox* shown = box == 1 ? CheckBox1 : CheckBox2;
    const QSignalBlocker quiet(shown);
    shown->setChecked(checked);
}

void TForm1::Timer1Timer() {
    Exchange.Timer1Timer();
}

void TForm1::AfComPort1DataRecived(int Count) {
    Exchange.AfComPort1DataRecived(Count);
}

void TForm1::changeEvent(QEvent* event) {
    // Readings already shown keep the old separator until the next accepted status.
    if (event->type() == QEvent::LocaleChange)
        Exchange.DecimalSeparator = LocaleDecimalSeparator().toStdString();
    TForm::changeEvent(event);
}

} // namespace velmor::tester
