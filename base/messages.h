// Every text the launcher prints for its user, in the order of its documented message list: the
// errors of the main flow and the unpacking first, then those of its own file, its command line
// and its wait, then the rest; after them the notes and warnings. Users search for these texts
// and the tests compare them byte for byte: one changes here and in the documents together.
//
// A "_FORMAT" entry holds one "%ls" for report_path_error and its own line end; a "_MESSAGE"
// entry is the line that report_error or report_system_error completes (with the line end, and
// with the system's error). The pieces of a composed line are named after the line, in the
// order they are written; what lies between them is the caller's (a path, a reason).
// The progress line is written by the platform layer itself, below this table.
#pragma once

// ---- Errors: each ends the run (base/report.h) --------------------------------------------------

// The template that could not be expanded: the run directory's, or "{HOME}".
inline constexpr char EXPAND_FAILURE_FORMAT[] = "Error, couldn't runtime expand spec '%ls'.\n";
inline constexpr char SIGNAL_HANDLER_MESSAGE[] = "Error, failed to register signal handler.";
// Also every damaged, cut or refused entry table, and a cache stamp that names no directory.
inline constexpr char PAYLOAD_HEADER_MESSAGE[] = "Error, couldn't find attached data header.";
inline constexpr char ALLOCATION_MESSAGE[] = "Error, couldn't allocate memory.";
// The path is that of the file or directory that could not be made.
inline constexpr char OPEN_FAILURE_FORMAT[] = "Error, failed to open '%ls' for writing.\n";
inline constexpr char DECODE_MESSAGE[] = "Error, couldn't decode attached data.";
inline constexpr char UNPACK_FAILURE_MESSAGE[] = "Error, couldn't unpack file to target path.";
inline constexpr char LAUNCH_FAILURE_MESSAGE[] = "Error, couldn't launch child";
inline constexpr char LOAD_FAILURE_MESSAGE[] = "Error, load DLL.";
inline constexpr char ENTRY_MISSING_MESSAGE[] = "Error, DLL entry point not found.";
// The path is the executable's own.
inline constexpr char SHORT_FILE_FORMAT[] =
    "Error, the executable '%ls' is incomplete; copy or download it again.\n";
inline constexpr char OWN_FILE_MESSAGE[] = "Error, couldn't read own executable.";
inline constexpr char COMMAND_LINE_TOO_LONG_MESSAGE[] =
    "Error, couldn't launch child: the command line is too long.";
inline constexpr char COMMAND_LINE_UNREADABLE_MESSAGE[] =
    "Error, couldn't launch child: the command line cannot be read.";
inline constexpr char WAIT_FAILURE_MESSAGE[] = "Error, couldn't wait for child";
// The path is the temporary directory that the run directory would be made in.
inline constexpr char SHARED_TEMP_FORMAT[] =
    "Error, other users can replace entries in or above the temporary directory '%ls'.\n";
inline constexpr char OWN_PATH_MESSAGE[] = "Error, couldn't find own executable path.";
// A cached executable's hosting instance, whose launcher found the folder.
inline constexpr char NO_CACHE_FOLDER_MESSAGE[] = "Error, couldn't find the user's cache folder.";

// ---- Lines after an error ---------------------------------------------------------------------

// "The DLL '<missing>', needed by '<library>', was found neither in '<library's directory>', in
// '<run directory>' nor in the system directories." (the second place only where it differs).
inline constexpr char16_t MISSING_DLL_NOTE_START[] = u"The DLL ";
inline constexpr char16_t MISSING_DLL_NOTE_NEEDED_BY[] = u", needed by ";
inline constexpr char16_t MISSING_DLL_NOTE_NEITHER_IN[] = u", was found neither in ";
inline constexpr char16_t MISSING_DLL_NOTE_ALSO_IN[] = u", in ";
inline constexpr char16_t MISSING_DLL_NOTE_END[] = u" nor in the system directories.";
// "Kept the unpacked files in '<directory>'." with OMBRIX_KEEP_UNPACKED=1.
inline constexpr char KEPT_NOTE_START[] = "Kept the unpacked files in '";
inline constexpr char KEPT_NOTE_END[] = "'.\n";

// ---- Notes and warnings that the run goes on from ---------------------------------------------

// "Unpacking into '<directory>'; it stays after the run (OMBRIX_KEEP_UNPACKED=1)."
inline constexpr char KEEP_NOTE_START[] = "Unpacking into '";
inline constexpr char KEEP_NOTE_END[] = "'; it stays after the run (OMBRIX_KEEP_UNPACKED=1).\n";
inline constexpr char NO_CACHE_FOLDER_WARNING[] =
    "Warning, couldn't find the user's cache folder; the application runs from a temporary "
    "directory.\n";
// "Warning, couldn't use the cache directory '<folder>': <reason>; the application runs from a
// temporary directory."
inline constexpr char CACHE_WARNING_START[] = "Warning, couldn't use the cache directory '";
inline constexpr char CACHE_WARNING_REASON[] = "': ";
inline constexpr char CACHE_WARNING_END[] = "; the application runs from a temporary directory.\n";
// The reasons. A failure on a path is "<what> '<path>' ([Error code] text)".
inline constexpr char CACHE_REASON_PATHS_TOO_LONG[] = "its paths would be too long";
inline constexpr char CACHE_REASON_SHARED[] = "other users can replace entries in or above it";
inline constexpr char CACHE_REASON_LINK[] = "it is a link";
inline constexpr char CACHE_REASON_NOT_DIRECTORY[] = "it is not a directory";
inline constexpr char CACHE_REASON_OTHER_OWNER[] = "it belongs to another user";
inline constexpr char CACHE_REASON_OTHERS_CAN_WRITE[] = "others can write to it";
inline constexpr char CACHE_REASON_OTHERS_CAN_READ[] = "others can read it";
inline constexpr char CACHE_REASON_OTHERS_CAN_ENTER[] = "others can enter it";
inline constexpr char CACHE_REASON_MAKE_FAILED[] = "couldn't make";
inline constexpr char CACHE_REASON_CREATE_FAILED[] = "couldn't create";
inline constexpr char CACHE_REASON_WRITE_FAILED[] = "couldn't write";
inline constexpr char CACHE_REASON_OPEN_FAILED[] = "couldn't open";
