#pragma once
// Rings of recent values (round-trip times, frame intervals, byte counts,
// encoder timings, tick differences) for statistics that look back a few
// entries or average them.

#include <cstdint>
#include <exception>
#include <string>

namespace kiv {

/// The only error a ring raises; what() gives the message.
class ValueContainerException : public std::exception
{
public:
    explicit ValueContainerException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

/// The last N values of a measurement, the newest always at index 0; indices
/// at or beyond the number stored wrap around the stored values. Not locked:
/// the owning statistics object serialises access.
template <typename T>
class ValueContainer
{
public:
    /// A ring of capacity slots; a capacity below 1 raises
    /// ValueContainerException, as such a ring could hold nothing.
    explicit ValueContainer(int capacity);
    ~ValueContainer();
    ValueContainer(const ValueContainer& other);
    ValueContainer& operator=(const ValueContainer& other);

    /// Stores a new newest value.
    void addValue(T value);
    /// The entry at index (0 = newest).
    T getValue(int index) const;
    /// Overwrites the entry at index, e.g. a reply time that arrives later.
    void storeAt(T value, int index);
    /// Average of the newest count entries (all of them for a negative or too
    /// large count), skipping negative ones when positiveOnly is set.
    double getAvgDbl(int count, bool positiveOnly) const;

    int getCount() const { return m_count; }
    int getCapacity() const { return m_capacity; }

private:
    int slotOf(int index) const;

    T* m_values;
    int32_t m_capacity;
    int32_t m_count;
    int32_t m_position;
};

template <typename T>
ValueContainer<T>::ValueContainer(int capacity)
    : m_values(nullptr), m_capacity(capacity), m_count(0), m_position(capacity)
{
    if (capacity < 1)
        throw ValueContainerException("Illegal capacity " + std::to_string(capacity));
    m_values = new T[capacity]();
}

template <typename T>
ValueContainer<T>::~ValueContainer()
{
    delete[] m_values;
}

template <typename T>
ValueContainer<T>::ValueContainer(const ValueContainer& other)
    : m_values(new T[other.m_capacity]), m_capacity(other.m_capacity), m_count(other.m_count),
      m_position(other.m_position)
{
    for (int32_t i = 0; i < m_capacity; ++i)
        m_values[i] = other.m_values[i];
}

template <typename T>
ValueContainer<T>& ValueContainer<T>::operator=(const ValueContainer& other)
{
    if (this != &other)
    {
        T* values = new T[other.m_capacity];
        for (int32_t i = 0; i < other.m_capacity; ++i)
            values[i] = other.m_values[i];
        delete[] m_values;
        m_values = values;
        m_capacity = other.m_capacity;
        m_count = other.m_count;
        m_position = other.m_position;
    }
    return *this;
}

template <typename T>
void ValueContainer<T>::addValue(T value)
{
    if (m_position <= 0)
        m_position = m_capacity - 1;
    else
        --m_position;
    if (m_count < m_capacity)
        ++m_count;
    m_values[m_position] = value;
}

template <typename T>
int ValueContainer<T>::slotOf(int index) const
{
    // A negative index would select a slot outside the array.
    if (index < 0)
        throw ValueContainerException("Illegal index @ " + std::to_string(index));
    return (index % m_count + m_position) % m_capacity;
}

template <typename T>
T ValueContainer<T>::getValue(int index) const
{
    if (m_count == 0)
        throw ValueContainerException("Not enough entries present to retrieve value @ " + std::to_string(index));
    return m_values[slotOf(index)];
}

template <typename T>
void ValueContainer<T>::storeAt(T value, int index)
{
    if (m_count == 0)
        throw ValueContainerException("Not enough entries present to store value @ " + std::to_string(index));
    m_values[slotOf(index)] = value;
}

template <typename T>
double ValueContainer<T>::getAvgDbl(int count, bool positiveOnly) const
{
    if (m_count == 0)
        throw ValueContainerException("Not enough entries present");
    const int used = (count >= 0 && count < m_count) ? count : m_count;
    if (used <= 0)
        throw ValueContainerException("Not enough positive values in interval");
    // The sum keeps the element type: an int ring sums in int.
    T sum = T();
    int counted = 0;
    for (int i = 0; i < used; ++i)
    {
        const T v = getValue(i);
        if (!positiveOnly || v >= 0)
        {
            sum += v;
            ++counted;
        }
    }
    if (counted == 0)
        throw ValueContainerException("Not enough positive values in interval");
    return static_cast<double>(sum) / counted;
}

extern template class ValueContainer<int>;
extern template class ValueContainer<long>;
extern template class ValueContainer<long long>;
extern template class ValueContainer<double>;

/// Ring of 32-bit integers (the client proxy's statistics).
using ValueContainerInt = ValueContainer<int32_t>;
/// Ring of 64-bit tick values (the audio source's timing).
using ValueContainerTick = ValueContainer<int64_t>;

} // namespace kiv
