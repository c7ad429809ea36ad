/*
 * Instantiates both decompositions once, after the header's preconditioner specializations are
 * visible.
 */
#include "workflows/refinement/svd.hpp"

template class Eigen::JacobiSVD<Eigen::MatrixXd>;
template class Eigen::BDCSVD<Eigen::MatrixXd>;
