#pragma once
// What a fallible function that does not talk to the line returns: its value,
// or for people the reason there is none ("hall.csv: No space left on
// device"). Shaped as C++23's std::expected<T, QString>, which these
// compilers do not have yet under C++20; a function where a status matters
// (the line's) returns modbus::Result instead.

#include <QString>

#include <optional>
#include <utility>

namespace platform
{

// The reason a function failed; never empty.
struct Failure
{
    QString why;
};

inline Failure Fail(QString why)
{
    Q_ASSERT(!why.isEmpty());
    return {std::move(why)};
}

template <class T = void>
class [[nodiscard]] Expected
{
public:
    Expected(T value) : m_value(std::move(value)) {}
    Expected(Failure failure) : m_error(std::move(failure.why)) {}

    bool has_value() const { return m_value.has_value(); }
    explicit operator bool() const { return has_value(); }
    const T &value() const &
    {
        Q_ASSERT(has_value());
        return *m_value;
    }
    T &&value() &&
    {
        Q_ASSERT(has_value());
        return std::move(*m_value);
    }
    const T &operator*() const & { return value(); }
    T &&operator*() && { return std::move(*this).value(); }
    const T *operator->() const { return &value(); }
    // Empty when there is a value.
    const QString &error() const { return m_error; }

private:
    std::optional<T> m_value;
    QString m_error;
};

// Done, or why not.
template <>
class [[nodiscard]] Expected<void>
{
public:
    Expected() = default;
    Expected(Failure failure) : m_failed(true), m_error(std::move(failure.why)) {}

    bool has_value() const { return !m_failed; }
    explicit operator bool() const { return has_value(); }
    const QString &error() const { return m_error; }

private:
    bool m_failed = false;
    QString m_error;
};

} // namespace platform
