// Texts of the application layer shared by the Tovik utilities.
#pragma once

#include "TovikDataTypes.h"

// Holds shared output texts as inline constexpr arrays, so all including units share one
// definition of each and can check them at compile time.
inline constexpr char_t ApTovikStrNewLine[] = "\n";
inline constexpr char_t ApTovikStrFmtPsNl[] = "%s\n";
inline constexpr char_t ApTovikStrFmtNlPsNl[] = "\n%s\n";
inline constexpr char_t ApTovikStrCopy[] =
    "Copyright (c) 2024 Quorvel Ltd. All rights reserved.";

inline constexpr char_t ApTovikStrErrGetInfo[] = " *ERROR* Failed to read board information: %s\n";
inline constexpr char_t ApTovikStrErrBadBoardId[] = " *ERROR* Bad board identifier, min=0, max=%u\n";
inline constexpr char_t ApTovikStrErrBoardNotFound[] = " *ERROR* Board not found.\n";
// Unlike the three error texts above, this one and the next carry no line end.
inline constexpr char_t ApTovikStrErrIncorrectBrd[] = " *ERROR* Incorrect board";
inline constexpr char_t ApTovikStrErrTargetBoard[] = " *ERROR* Failed to access target board";
