// Eigen's singular value decompositions of dynamic double matrices, compiled
// once in svd.cpp. Each is thousands of lines of templates: instantiated in
// every source that takes one, they cost each of those sources tens of
// seconds of compile time. A source that names JacobiSVD or BDCSVD of
// Eigen::MatrixXd includes this header; the decomposition's member functions
// are then called, not inlined, and compute the same values.
#pragma once

#include <Eigen/Dense>

extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::BDCSVD<Eigen::MatrixXd>;
