#pragma once

// Failure codes of the protocol layer. They carry the numbers of the Linux
// errno values they are named after; callers compare against these names.
enum : int
{
    PERR_OK = 0,
    PERR_NOENT = 2,      // attribute absent, stream exhausted, no host given
    PERR_NOMEM = 12,     // out of memory, packet too large for the buffer
    PERR_ACCES = 13,     // login rejected, TLS handshake failed, call not acknowledged
    PERR_INVAL = 22,     // invalid request or state, receive failure
    PERR_PIPE = 32,      // connection found broken when a call was begun
    PERR_BADMSG = 74,    // unexpected or malformed message
    PERR_TIMEDOUT = 110, // one wait round passed without data (internal only)
};
