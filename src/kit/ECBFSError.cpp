/*
 * Builds the UTF-8 copy at construction, so what() only returns a stored pointer.
 */
#include "kit/ECBFSError.h"

#include "platform/TextConvert.h"

namespace Corvan::Kit {

ECBFSError::ECBFSError(std::u16string message, uint32_t errorCode)
    : mMessage(std::move(message)), mErrorCode(errorCode) {
    mUtf8 = Text::toUtf8(mMessage);
}

} // namespace Corvan::Kit
