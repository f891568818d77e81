// The Secret Service schemas of this library: a name and attributes that are all strings.
#pragma once

#include <cstring>
#include <initializer_list>

#include <libsecret/secret.h>

namespace yol::identity {

inline SecretSchema string_schema(const char* name, std::initializer_list<const char*> attributes) {
    SecretSchema s;
    std::memset(&s, 0, sizeof s);
    s.name = name;
    s.flags = SECRET_SCHEMA_NONE;
    int i = 0;
    for (const char* attribute : attributes) {
        s.attributes[i].name = attribute;
        s.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        ++i;
    }
    return s;
}

}  // namespace yol::identity
