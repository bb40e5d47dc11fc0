#pragma once

#include <stdexcept>

// Errors the core raises. Every message says what went wrong, where, and what was expected.
class TFileError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TIndexError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TFormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
