// DoReg: saved incomplete registrations.  A new caller who hangs up in the
// middle of the registration questions keeps the answers given so far in
// "resreg.vel" in the base directory, and resumes at the next call under the
// same name; records older than RESREG_EXPIRE days are dropped.
#pragma once
#include <cstdint>

#include "foundation/user_base.h"

namespace vel {

#pragma pack(push, 1)
struct TResRegRec {
  uint8_t Step = 0; // the registration question reached (RegistrationStep)
  int32_t Day = 0;  // day number of the save
  TUserRec User;    // the caller's record as far as it is kept
};
#pragma pack(pop)
static_assert(sizeof(TResRegRec) == 629);

// Every line rewrites the file, so it has a lock of its own.
inline constexpr const char* kResRegLock = "resreg.vbf";

// Anyone who types the name resumes a saved registration and sees its answers
// as defaults.  So only the answers of the questions before the location
// (terminal type, editor, hot keys, screen lines, alias, frames, page pause;
// positions 1 to 7 of the registration's question list) are kept, with the
// name and the language; the personal ones from position 8 on (location,
// organisation, address, phones, birth date, password) are asked again.
inline constexpr uint8_t kFirstPersonalQuestion = 8;
// The part of a record that a saved registration keeps, and the step it
// resumes at.
TUserRec SavedRegistrationPart(const TUserRec& rec);
uint8_t SavedRegistrationStep(uint8_t step);

// False with REG_RESUME off; otherwise whether a record has the caller's
// (CurrentUser's) name, the file being created empty when missing.
bool HasSavedRegistration();
// False with REG_RESUME off or no record of the caller's name.  Otherwise the
// caller's records are taken out of the file, the last one found goes to rec
// and its step to RegistrationStep.
bool RestoreSavedRegistration(TUserRec& rec);
// The normal exit: drops expired records and keeps the caller's incomplete
// registration (REG_RESUME on, a name not in the user base, a step reached).
void SaveIncompleteRegistration();

} // namespace vel
