// The rings' element types are compiled once here.

#include "ValueContainer.h"

namespace kiv {

template class ValueContainer<int>;
template class ValueContainer<long>;
template class ValueContainer<long long>;
template class ValueContainer<double>;

} // namespace kiv
