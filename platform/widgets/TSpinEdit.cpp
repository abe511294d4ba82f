#include "platform/widgets/TSpinEdit.h"

#include "platform/widgets/SpinEditRules.h"

#include <QApplication>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>

#include <utility>

namespace velmor {

namespace {
TSpinEdit::Sound& refusalSound() {
    static TSpinEdit::Sound sound;
    return sound;
}

bool isControl(QChar c) {
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// Characters that may be typed (or committed by an input method).
bool typeable(const QString& text) {
    if (text == QLocale().decimalPoint())
        return true;
    for (QChar c : text) {
        const bool allowed = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             c == QLatin1Char('+') || c == QLatin1Char('-') ||
                             (isControl(c) && c != QLatin1Char('\r'));
        if (!allowed)
            return false;
    }
    return true;
}

bool refused(const QKeyEvent& key) {
    if (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter ||
        key.text().contains(QLatin1Char('\r')))
        return true;
    // With Ctrl (and not AltGr's Ctrl+Alt) a key is a shortcut or a control character, whatever
    // text the platform attaches to it: the clipboard keys must get through.
    const Qt::KeyboardModifiers mods = key.modifiers();
    if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier))
        return false;
    // Keys without text (arrows, Home, function keys, modifiers) are not typing.
    return !key.text().isEmpty() && !typeable(key.text());
}
} // namespace

// The box itself: the typing filter, the arrow keys, and what getting and losing the focus do.
class SpinEditBox : public QLineEdit {
public:
    explicit SpinEditBox(TSpinEdit& owner) : QLineEdit(&owner), owner_(owner) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
            owner_.step(event->key() == Qt::Key_Up ? 1 : -1);
            event->accept();
            return;
        }
        if (refused(*event)) {
            event->accept(); // so that Enter does not go on to the window either
            TSpinEdit::refuse();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }

    void inputMethodEvent(QInputMethodEvent* event) override {
        if (!event->commitString().isEmpty() && !typeable(event->commitString())) {
            TSpinEdit::refuse();
            QInputMethodEvent dropped; // ends any composition without inserting it
            QLineEdit::inputMethodEvent(&dropped);
            event->accept();
            return;
        }
        QLineEdit::inputMethodEvent(event);
    }

    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        // A click places the cursor; a menu closing or the window coming back keeps what was
        // there. Every other way in (Tab, an arrow button, from code) selects the whole text,
        // even where the box only selects on Tab when nothing is selected yet.
        switch (event->reason()) {
        case Qt::MouseFocusReason:
        case Qt::PopupFocusReason:
        case Qt::ActiveWindowFocusReason:
            break;
        default:
            selectAll();
        }
    }

    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        // Only the operator moving to another control is leaving: not a menu or another window
        // taking over, and not the focus pushed on because the box is being disabled, which
        // keeps its text as it is.
        if (isEnabled() && event->reason() != Qt::PopupFocusReason &&
            event->reason() != Qt::ActiveWindowFocusReason)
            owner_.leave();
    }

private:
    TSpinEdit& owner_;
};

TSpinEdit::TSpinEdit(QWidget* parent)
    : QWidget(parent), edit_(new SpinEditBox(*this)), up_(new QToolButton(this)),
      down_(new QToolButton(this)) {
    edit_->setObjectName(QStringLiteral("Edit"));
    up_->setObjectName(QStringLiteral("UpButton"));
    down_->setObjectName(QStringLiteral("DownButton"));
    // First of all the box's listeners, so that whoever hears of a change reads the new value.
    connect(edit_, &QLineEdit::textChanged, this, &TSpinEdit::readText);
    edit_->setText(QStringLiteral("0"));

    // Reached through the box only. Without click focus of its own, a press on an arrow button
    // does not hand the focus to the box as a click into its text would; the button's own
    // press handler moves it there instead, so that the text is selected.
    setFocusPolicy(Qt::TabFocus);
    setFocusProxy(edit_);
    setAttribute(Qt::WA_InputMethodEnabled);

    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* button : {up_, down_}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
        button->setAutoRepeatDelay(RepeatDelayMs);
        button->setAutoRepeatInterval(RepeatIntervalMs);
        button->setToolButtonStyle(Qt::ToolButtonIconOnly);
        button->installEventFilter(this);
        button->raise();
    }
    connect(up_, &QToolButton::clicked, this, &TSpinEdit::StepUp);
    connect(down_, &QToolButton::clicked, this, &TSpinEdit::StepDown);
}

TSpinEdit::~TSpinEdit() = default;

void TSpinEdit::readText(const QString& text) {
    textValue_ = SpinTextValue(text.toStdString());
}

void TSpinEdit::SetValue(int value) {
    edit_->setText(
        QString::fromStdString(SpinValueText(SpinWrittenValue(value, minValue_, maxValue_))));
}

void TSpinEdit::StepUp() {
    step(1);
}
void TSpinEdit::StepDown() {
    step(-1);
}

void TSpinEdit::step(long long by) {
    const long long target = static_cast<long long>(Value()) + by * increment_;
    edit_->setText(
        QString::fromStdString(SpinValueText(SpinWrittenValue(target, minValue_, maxValue_))));
}

void TSpinEdit::leave() {
    if (!textValue_)
        return; // left as typed; it reads as MinValue
    const int written = SpinWrittenValue(*textValue_, minValue_, maxValue_);
    if (written != *textValue_)
        edit_->setText(QString::fromStdString(SpinValueText(written)));
}

QString TSpinEdit::Text() const {
    return edit_->text();
}
void TSpinEdit::SetText(const QString& text) {
    edit_->setText(text);
}
QLineEdit* TSpinEdit::Edit() const {
    return edit_;
}

TSpinEdit::Sound TSpinEdit::SetRefusalSound(Sound sound) {
    return std::exchange(refusalSound(), std::move(sound));
}

void TSpinEdit::refuse() {
    if (refusalSound()) {
        refusalSound()();
    } else {
        QApplication::beep();
    }
}

bool TSpinEdit::eventFilter(QObject* watched, QEvent* event) {
    if ((watched == up_ || watched == down_) && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        edit_->setFocus(Qt::OtherFocusReason);
    return QWidget::eventFilter(watched, event);
}

void TSpinEdit::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The box takes the whole control; the buttons sit inside its frame at the right, and the
    // text margin keeps typed text clear of them.
    const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, edit_);
    const int inner = qMax(0, height() - 2 * frame);
    const int buttonWidth = qBound(0, (width() - 2 * frame) / 3, 13);
    const int upHeight = (inner + 1) / 2;
    edit_->setGeometry(rect());
    edit_->setTextMargins(0, 0, buttonWidth, 0);
    const int left = width() - frame - buttonWidth;
    up_->setGeometry(left, frame, buttonWidth, upHeight);
    down_->setGeometry(left, frame + upHeight, buttonWidth, inner - upHeight);
}

QSize TSpinEdit::sizeHint() const {
    return edit_->sizeHint();
}

QSize TSpinEdit::minimumSizeHint() const {
    return QSize(24, 12);
}

} // namespace velmor
