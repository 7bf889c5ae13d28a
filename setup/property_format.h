// The text form of device property values, and the comparisons of the setup
// library, which fold only the ASCII letters A to Z.

#ifndef TOLVA_SETUP_PROPERTY_FORMAT_H_
#define TOLVA_SETUP_PROPERTY_FORMAT_H_

#include <devpropdef.h>
#include <windows.h>

#include <string>

// Appends the text of `value` (as the property read returned it, with its
// type) to `text`; types without a text form leave it unchanged.
void FormatPropertyValue(const BYTE* value, DEVPROPTYPE type, std::wstring& text);

bool IsEqualIgnoreCase(const std::wstring& a, const std::wstring& b);
bool ContainsIgnoreCase(const std::wstring& text, const std::wstring& part);

#endif  // TOLVA_SETUP_PROPERTY_FORMAT_H_
