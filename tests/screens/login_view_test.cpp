// The sign-in screen's controller against a session whose operations the test finishes by hand: when the primary
// button is usable, what it reads while anything runs, what a mode switch clears, and the reset notice.

#include "screens/account/login_view.h"

#include <gtest/gtest.h>

#include "tests/screens/screen_support.h"

namespace vantorelle {
namespace {

using testing::FakeAccount;
using testing::findNamed;
using testing::processFor;
using testing::processUntil;
using namespace std::chrono_literals;

// A character repeated: `unit` is one character as a reader sees it, however many UTF-16 units it takes.
QString times(const QString& unit, int n) {
    // Grows by whole units, so the result holds n characters but n times the unit's UTF-16 length;
    // n of 0 gives an empty string.
    QString text;
    for (int i = 0; i < n; ++i) text += unit;
    return text;
}

// GoogleTest builds a fresh fixture for each test, so fields, mode and recorded calls don't carry
// over from one test to the next.
class LoginViewTest : public ::testing::Test {
protected:
    // Both members exist by the time this body runs, so the view gets the address of a finished
    // account.
    LoginViewTest() { view.setAuth(&account); }

    // Declared before the view and so destroyed after it. The pointer given to setAuth stays valid
    // for the view's whole life, even when a test ends with an operation still under way, as the
    // Return test does.
    FakeAccount account{AccountSession::State::loggedOut};
    LoginView view;
};

// The table pins the rule at its edge: an @ in the email and at least 8 characters in the
// password. The rows share one view, so the answer has to follow the fields both up and down.
TEST_F(LoginViewTest, CanSubmitCountsCharactersAsAReaderDoes) {
    const QString family = QStringLiteral("👨‍👩‍👧‍👦");  // seven code points, eleven UTF-16 units
    // Two code points that read as one letter, so seven of them make 14 units yet count as 7.
    const QString accented = QStringLiteral("e\u0301");                  // e and a combining acute accent
    struct Case {
        const char* what;
        QString email, password;
        bool canSubmit;
    };
    // The rows just under the limit are chosen to catch a count of the wrong thing. Seven emoji
    // are 14 UTF-16 units and seven families are 77 units or 49 code points, and both must still
    // fail; one more plain letter makes 8 and passes.
    for (const Case& c : {
             Case{"7 letters", "ada@example.com", "abcdefg", false},
             Case{"8 letters", "ada@example.com", "abcdefgh", true},
             Case{"8 emoji", "ada@example.com", times(QStringLiteral("😀"), 8), true},
             Case{"7 emoji (14 units)", "ada@example.com", times(QStringLiteral("😀"), 7), false},
             Case{"7 families (77 units)", "ada@example.com", times(family, 7), false},
             Case{"7 families and a letter", "ada@example.com", times(family, 7) + "x", true},
             Case{"7 letters with combining marks (14 units)", "ada@example.com", times(accented, 7), false},
             Case{"8 letters with combining marks", "ada@example.com", times(accented, 8), true},
             Case{"8 right-to-left letters", "ada@example.com", QStringLiteral("שלוםעולם"), true},
             Case{"8 blanks: nothing is trimmed", "ada@example.com", "        ", true},
             Case{"no @", "ada.example.com", "abcdefgh", false},
             Case{"only an @", "@", "abcdefgh", true},
             Case{"empty", "", "", false},
         }) {
        // Names the row in a failure message, since the expectations below are the same lines for
        // the whole table.
        SCOPED_TRACE(c.what);
        view.setEmail(c.email);
        view.setPassword(c.password);
        EXPECT_EQ(view.canSubmit(), c.canSubmit);
        // Compared exactly, so the view must return these very values: full opacity when usable,
        // 0.55 when not.
        EXPECT_EQ(view.primaryOpacity(), c.canSubmit ? 1.0 : 0.55);
    }
    // A pasted novel: counting stops once it has enough, and a wall of combining marks on one letter is one character.
    view.setEmail(QStringLiteral("ada@example.com"));
    // The unit is three UTF-16 units and two characters: an accented a, then a Hebrew letter. The
    // integer division gives 3333 repeats, so 9999 units that read as 6666 characters.
    view.setPassword(times(QStringLiteral("a\u0301\u05d0"), 10000 / 3));
    EXPECT_TRUE(view.canSubmit());
    // 10,001 units in all, but the marks join the letter before them, so the password is still 7
    // characters short.
    view.setPassword(QStringLiteral("a") + times(QStringLiteral("\u0301"), 10000));
    EXPECT_FALSE(view.canSubmit());
    // The length is checked directly as well, because canSubmit would be just as false for any
    // count from 0 to 7.
    EXPECT_EQ(LoginView::userPerceivedLength(view.password(), 100), 1);
}

// Four operations run in both modes, eight in a row on one view and one account. The busy text
// follows the mode and not the operation: Google started in create mode still reads "Creating
// account…".
TEST_F(LoginViewTest, WhileAnythingRunsThePrimaryButtonShowsTheBusyTextOfTheMode) {
    struct Operation {
        const char* what;
        // Takes the view as an argument, so the table's lambdas need no capture.
        std::function<void(LoginView&)> start;
        QString call;
    };
    const Operation operations[] = {
        {"submit", [](LoginView& v) { v.submit(); }, "submit"},
        {"Google", [](LoginView& v) { v.continueWithGoogle(); }, "signInWith"},
        {"Apple", [](LoginView& v) { v.continueWithApple(); }, "signInWith"},
        {"reset", [](LoginView& v) { v.sendReset(); }, "resetPassword"},
    };
    for (const bool creating : {false, true}) {
        // toggleMode flips whatever mode is current, so it is called only when the mode differs
        // from the wanted one.
        if (view.creatingAccount() != creating) view.toggleMode();
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.what) + (creating ? " in create mode" : " in sign-in mode"));
            view.setEmail(QStringLiteral("ada@example.com"));
            view.setPassword(QStringLiteral("correct horse"));
            op.start(view);
            // Fatal, because the rest of the round finishes this operation and would mean nothing
            // without it.
            ASSERT_TRUE(account.operationUnderWay());
            EXPECT_TRUE(view.busy());
            EXPECT_EQ(view.primaryLabel(),
                      creating ? QStringLiteral("Creating account…") : QStringLiteral("Signing in…"));
            // The email and password are valid here, so it is the running operation that makes
            // this false.
            EXPECT_FALSE(view.canSubmit());
            EXPECT_FALSE(view.canSendReset());
            // One operation at a time: Return and the buttons do nothing meanwhile.
            const size_t calls = account.calls.size();
            // These three calls are judged by the count of recorded calls, which must not move
            // while the first operation is open.
            view.submitIfValid();
            view.continueWithGoogle();
            view.sendReset();
            EXPECT_EQ(account.calls.size(), calls);

            account.finish();
            // The answer reaches the view through the event loop, so the loop has to run before
            // busy can clear.
            ASSERT_TRUE(processUntil([&] { return !view.busy(); }));
            EXPECT_EQ(view.primaryLabel(), creating ? QStringLiteral("Create account") : QStringLiteral("Sign in"));
            // The fields outlive the operation, so the button is usable again without retyping.
            EXPECT_TRUE(view.canSubmit());
        }
    }
    // Which operation each started, with what, as typed.
    EXPECT_EQ(account.calls[0].operation, QStringLiteral("signIn"));
    EXPECT_EQ(account.calls[0].arguments, (QStringList{"ada@example.com", "correct horse"}));
    EXPECT_EQ(account.calls[1].arguments, QStringList{LoginView::kGoogle});
    EXPECT_EQ(account.calls[2].arguments, QStringList{LoginView::kApple});
    // Calls are numbered across both modes: sign-in mode fills 0 to 3, so 4 is the first of create
    // mode, where the same submit() becomes signUp.
    EXPECT_EQ(account.calls[4].operation, QStringLiteral("signUp"));
}

// A plain TEST without the fixture, because here the account must die before the view.
TEST(LoginViewSession, BusyEndsEvenWhenTheOperationEndsWithoutAnAnswer) {
    LoginView view;
    auto account = std::make_unique<FakeAccount>(AccountSession::State::loggedOut);
    view.setAuth(account.get());
    view.setEmail(QStringLiteral("ada@example.com"));
    // No password has been set: a reset needs just the email.
    view.sendReset();
    // Proves the operation began; otherwise the wait for busy to end would pass at once and show
    // nothing.
    ASSERT_TRUE(view.busy());
    account.reset();  // the session goes, and its unanswered future is cancelled
    EXPECT_TRUE(processUntil([&] { return !view.busy(); }));
    // A cancelled future counts as neither success nor failure, so no notice and no error may
    // appear.
    EXPECT_FALSE(view.resetSent());
    EXPECT_FALSE(view.showsError());
}

TEST_F(LoginViewTest, ReturnSubmitsOnlyWhenValid) {
    view.setEmail(QStringLiteral("ada@example.com"));
    // Five characters with a valid email, so the password alone holds the submit back.
    view.setPassword(QStringLiteral("short"));
    view.submitIfValid();
    EXPECT_TRUE(account.calls.empty());
    // Thirteen characters with the outer blanks, which must reach the session untouched.
    view.setPassword(QStringLiteral(" spaces kept "));
    view.submitIfValid();
    // Fatal, so that calls[0] below is not read from an empty list.
    ASSERT_EQ(account.calls.size(), 1u);
    EXPECT_EQ(account.calls[0].arguments, (QStringList{"ada@example.com", " spaces kept "}));
}

// The notice and the error are both brought up first, so that the switch has something to hide.
TEST_F(LoginViewTest, AModeSwitchHidesTheErrorAndTheNoticeAndKeepsTheFields) {
    view.setEmail(QStringLiteral("ada@example.com"));
    view.setPassword(QStringLiteral("correct horse"));
    view.sendReset();
    account.finish(/*accepted=*/true);
    ASSERT_TRUE(processUntil([&] { return view.resetSent(); }));
    // Shows at once, with no turn of the event loop in between.
    account.setLastError(QStringLiteral("Wrong email or password."));
    EXPECT_TRUE(view.showsError());
    EXPECT_EQ(view.errorText(), QStringLiteral("Wrong email or password."));

    view.toggleMode();
    EXPECT_TRUE(view.creatingAccount());
    EXPECT_FALSE(view.showsError());
    EXPECT_FALSE(view.resetSent());
    EXPECT_EQ(view.email(), QStringLiteral("ada@example.com"));
    EXPECT_EQ(view.password(), QStringLiteral("correct horse"));
    EXPECT_EQ(view.headline(), QStringLiteral("Begin with your voice."));
    EXPECT_EQ(view.passwordPlaceholder(), QStringLiteral("At least 8 characters"));
    EXPECT_EQ(view.modeSwitchLabel(), QStringLiteral("I already have an account"));
    // The forgotten-password link belongs to sign-in mode and returns with the second toggle.
    EXPECT_FALSE(view.showsForgotPassword());
    view.toggleMode();
    EXPECT_EQ(view.modeSwitchLabel(), QStringLiteral("Create an account"));
    EXPECT_TRUE(view.showsForgotPassword());
}

TEST_F(LoginViewTest, TheResetNoticeNamesTheAddressAsTypedNow) {
    view.setEmail(QStringLiteral("ada@example.com"));
    view.sendReset();
    account.finish(/*accepted=*/false);
    // Waits on busy, since resetSent stays false after a refusal and could not mark the end.
    ASSERT_TRUE(processUntil([&] { return !view.busy(); }));
    EXPECT_FALSE(view.resetSent()) << "a refused request leaves no notice";
    EXPECT_EQ(view.resetNotice(), QString());

    view.sendReset();
    account.finish(/*accepted=*/true);
    ASSERT_TRUE(processUntil([&] { return view.resetSent(); }));
    EXPECT_EQ(view.resetNotice(),
              QStringLiteral("If an account exists for ada@example.com, a password-reset email is on its way."));
    // The request went out for ada, yet the notice follows the field as it is now. The tags must
    // come through unescaped and unstripped; showing them as plain text is the screen's part,
    // tested further down.
    view.setEmail(QStringLiteral("<b>grace</b>@example.com"));
    EXPECT_EQ(
        view.resetNotice(),
        QStringLiteral("If an account exists for <b>grace</b>@example.com, a password-reset email is on its way."));
    // A new attempt takes the notice away; the previous error stays until the session replaces it.
    account.setLastError(QStringLiteral("old"));
    view.continueWithApple();
    // Checked before the operation finishes: starting it is what removes the notice.
    EXPECT_FALSE(view.resetSent());
    EXPECT_TRUE(view.showsError());
    account.finish();  // cancelled by the user: nothing reported
    ASSERT_TRUE(processUntil([&] { return !view.busy(); }));
    EXPECT_EQ(view.errorText(), QStringLiteral("old"));
}

// The sign-in screen in the real window, with the fake session.
class LoginViewScreen : public testing::ScreenTest {
protected:
    // Starts the app signed out and returns its fake session. A height other than 660 is applied
    // after the start, when there is a window to resize.
    FakeAccount& signedOut(int height = 660) {
        startApp(AccountSession::State::loggedOut, true);
        if (height != 660) resizeTo(height);
        // EXPECT and not ASSERT: GoogleTest's ASSERT returns without a value, which does not
        // compile in a function that returns a reference.
        EXPECT_TRUE(shown("primaryButton"));
        return *account_;
    }
    QQuickItem* scroller() { return findNamed(window(), QStringLiteral("loginScroller")); }
};

TEST_F(LoginViewScreen, ReturnInEitherFieldSignsInOnlyWhenValid) {
    FakeAccount& account = signedOut();
    typeInto("emailInput", QStringLiteral("ada@example.com"));
    typeInto("passwordInput", QStringLiteral("short"));
    pressReturn();
    EXPECT_TRUE(account.calls.empty());
    // Typed on into the field that still has the focus, making "shorter pass", 12 characters.
    type(QStringLiteral("er pass"));
    pressReturn();
    ASSERT_EQ(account.calls.size(), 1u);
    EXPECT_EQ(account.calls[0].arguments, (QStringList{"ada@example.com", "shorter pass"}));
    // The password field hides what was typed.
    QQuickItem* password = shown("passwordInput");
    // displayText is what the field draws, while its text property would hold the real password.
    EXPECT_FALSE(password->property("displayText").toString().contains(QStringLiteral("shorter")));
    // While busy Return does nothing either.
    clickOn("emailInput");
    // The focus is in the email field now, so this Return comes from there.
    pressReturn();
    EXPECT_EQ(account.calls.size(), 1u);
    EXPECT_EQ(shown("primaryLabel")->property("text").toString(), QStringLiteral("Signing in…"));
    account.finish();
    EXPECT_TRUE(processUntil([&] { return shown("primaryButton")->isEnabled(); }));
}

TEST_F(LoginViewScreen, OutsideTextsAreShownAsTypedNeverAsMarkup) {
    FakeAccount& account = signedOut();
    const QString markup = QStringLiteral("<b>bold</b><img src=\"https://127.0.0.1:1/x.png\">");
    account.setLastError(markup);
    // The suffix supplies the @ that makes the markup pass as an email.
    typeInto("emailInput", markup + QStringLiteral("@x"));
    clickOn("forgotPassword");
    account.finish();
    ASSERT_TRUE(shown("resetNotice"));
    for (const char* name : {"errorText", "resetNotice"}) {
        SCOPED_TRACE(name);
        QQuickItem* text = shown(name);
        ASSERT_TRUE(text);
        // This is the check that decides how the text is drawn. Qt Quick's default format guesses
        // from the content and could take these tags for markup, while the text property reads the
        // same either way.
        EXPECT_EQ(text->property("textFormat").toInt(), Qt::PlainText);
        EXPECT_TRUE(text->property("text").toString().contains(markup));
    }
}

// Fault mended: at the minimum window the column scrolls, and its top label sat against the window's top edge, cut
// off. It keeps room above its first line and below its last.
TEST_F(LoginViewScreen, AtTheMinimumWindowTheTopLabelShowsWhole) {
    signedOut();
    ASSERT_TRUE(scroller()->property("interactive").toBool()) << "the column is taller than 660 here";
    QQuickItem* kicker = findNamed(window(), QStringLiteral("kickerLabel"));
    ASSERT_TRUE(kicker);
    // Scene coordinates start at the window's top edge, so this asks for at least 16 pixels above
    // the label.
    EXPECT_GE(kicker->mapToScene(QPointF(0, 0)).y(), 16);
    // Called by name, as the Flickable's C++ class is not public. A negative vertical velocity
    // moves towards the end of the column, and one this large carries it all the way.
    QMetaObject::invokeMethod(scroller(), "flick", Q_ARG(qreal, 0), Q_ARG(qreal, -20000));
    ASSERT_TRUE(processUntil([&] { return !scroller()->property("moving").toBool(); }));
    QQuickItem* link = shown("modeSwitch");
    // The link's bottom edge, at most 644 in a window 660 high.
    EXPECT_LE(link->mapToScene(QPointF(0, link->height())).y(), window()->height() - 16);
}

TEST_F(LoginViewScreen, TheColumnScrollsOnlyWhenTallerThanTheWindowAndTheButtonsStayReachable) {
    FakeAccount& account = signedOut(/*height=*/1000);
    EXPECT_FALSE(scroller()->property("interactive").toBool()) << "everything fits";

    QStringList lines;
    // Forty lines make the error text alone push the column past 1000 pixels.
    for (int i = 0; i < 40; ++i) lines << QStringLiteral("A long failure text, line %1.").arg(i);
    account.setLastError(lines.join(QLatin1Char('\n')));
    // Gives the layout time to take in the new text before the scroller is asked.
    processFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(scroller()->property("interactive").toBool());
    // Scrolled to its end, the buttons are inside the window and answer.
    QMetaObject::invokeMethod(scroller(), "flick", Q_ARG(qreal, 0), Q_ARG(qreal, -20000));
    ASSERT_TRUE(processUntil([&] { return !scroller()->property("moving").toBool(); }));
    QQuickItem* google = shown("googleButton");
    // The button's centre, which must lie within the window for the click to land.
    const QPointF at = google->mapToScene(QPointF(google->width() / 2, google->height() / 2));
    EXPECT_GT(at.y(), 0);
    EXPECT_LT(at.y(), window()->height());
    clickOn(google);
    ASSERT_EQ(account.calls.size(), 1u);
    EXPECT_EQ(account.calls[0].operation, QStringLiteral("signInWith"));
}

}  // namespace
}  // namespace vantorelle
