// Eigen's singular value decompositions of dynamic double matrices, compiled
// once in svd.cpp. Each is thousands of lines of templates: instantiated in
// every source that takes one, they cost each of those sources tens of
// seconds of compile time. A source that names JacobiSVD or BDCSVD of
// Eigen::MatrixXd includes this header; the decomposition's member functions
// are then called, not inlined, and compute the same values.
//
// The header also makes them safe when memory runs out. JacobiSVD reduces a
// matrix that is not square by the column-pivoting QR of its default
// preconditioner, which Eigen 3.4 rebuilds in place
// (`m_qr.~QRType(); ::new (&m_qr) QRType(rows, cols);`): when an allocation
// of that constructor fails, the decomposition's destructor destroys the
// half-built factorization a second time and frees its blocks twice.
// BDCSVD takes a JacobiSVD below 16 columns and for the blocks of its divide
// step. The specializations below are Eigen's preconditioner with the
// factorization held in a std::optional, which a throwing constructor leaves
// empty; the reduction is Eigen's, so the singular values and vectors are the
// same bits. Every source that decomposes an Eigen::MatrixXd must see them
// before its first use, which is why the decompositions are named only in
// sources that include this header.
#pragma once

#include <Eigen/Dense>
#include <optional>

static_assert(EIGEN_VERSION_AT_LEAST(3, 3, 0) && !EIGEN_VERSION_AT_LEAST(3, 4, 90),
              "the QR preconditioners below are Eigen 3.3/3.4's; compare them with this Eigen's before building");

namespace Eigen::internal {

// The member functions follow both classes: they need JacobiSVD<MatrixXd>
// complete, which needs both preconditioners.
template <>
class qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreRowsThanCols, true> {
 public:
  void allocate(const JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd);
  bool run(JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd, const MatrixXd& matrix);

 private:
  std::optional<ColPivHouseholderQR<MatrixXd>> m_qr;
  VectorXd m_workspace;
};

template <>
class qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreColsThanRows, true> {
 public:
  void allocate(const JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd);
  bool run(JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd, const MatrixXd& matrix);

 private:
  std::optional<ColPivHouseholderQR<MatrixXd>> m_qr;
  MatrixXd m_adjoint;
  RowVectorXd m_workspace;
};

inline void qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreRowsThanCols,
                                   true>::allocate(const JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd) {
  if (!m_qr || svd.rows() != m_qr->rows() || svd.cols() != m_qr->cols()) m_qr.emplace(svd.rows(), svd.cols());
  if (svd.m_computeFullU) {
    m_workspace.resize(svd.rows());
  } else if (svd.m_computeThinU) {
    m_workspace.resize(svd.cols());
  }
}

inline bool qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreRowsThanCols,
                                   true>::run(JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd,
                                              const MatrixXd& matrix) {
  if (matrix.rows() <= matrix.cols()) return false;
  m_qr->compute(matrix);
  svd.m_workMatrix = m_qr->matrixQR().block(0, 0, matrix.cols(), matrix.cols()).triangularView<Upper>();
  if (svd.m_computeFullU) {
    m_qr->householderQ().evalTo(svd.m_matrixU, m_workspace);
  } else if (svd.m_computeThinU) {
    svd.m_matrixU.setIdentity(matrix.rows(), matrix.cols());
    m_qr->householderQ().applyThisOnTheLeft(svd.m_matrixU, m_workspace);
  }
  if (svd.computeV()) svd.m_matrixV = m_qr->colsPermutation();
  return true;
}

inline void qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreColsThanRows,
                                   true>::allocate(const JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd) {
  if (!m_qr || svd.cols() != m_qr->rows() || svd.rows() != m_qr->cols()) m_qr.emplace(svd.cols(), svd.rows());
  if (svd.m_computeFullV) {
    m_workspace.resize(svd.cols());
  } else if (svd.m_computeThinV) {
    m_workspace.resize(svd.rows());
  }
  m_adjoint.resize(svd.cols(), svd.rows());
}

inline bool qr_preconditioner_impl<MatrixXd, ColPivHouseholderQRPreconditioner, PreconditionIfMoreColsThanRows,
                                   true>::run(JacobiSVD<MatrixXd, ColPivHouseholderQRPreconditioner>& svd,
                                              const MatrixXd& matrix) {
  if (matrix.cols() <= matrix.rows()) return false;
  m_adjoint = matrix.adjoint();
  m_qr->compute(m_adjoint);
  svd.m_workMatrix = m_qr->matrixQR().block(0, 0, matrix.rows(), matrix.rows()).triangularView<Upper>().adjoint();
  if (svd.m_computeFullV) {
    m_qr->householderQ().evalTo(svd.m_matrixV, m_workspace);
  } else if (svd.m_computeThinV) {
    svd.m_matrixV.setIdentity(matrix.cols(), matrix.rows());
    m_qr->householderQ().applyThisOnTheLeft(svd.m_matrixV, m_workspace);
  }
  if (svd.computeU()) svd.m_matrixU = m_qr->colsPermutation();
  return true;
}

}  // namespace Eigen::internal

extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::BDCSVD<Eigen::MatrixXd>;
