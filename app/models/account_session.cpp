/*
 * Settles the session on `skipped`, signalling the change only the first time.
 */
#include "app/models/account_session.h"

namespace vantorelle {

void NoAccountService::restoreSession() {
    if (state_ == State::skipped) return;
    state_ = State::skipped;
    emit stateChanged();
}

}  // namespace vantorelle
